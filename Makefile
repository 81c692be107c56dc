# Shortcuts over scripts/ and CMake for day-to-day work.
.PHONY: run test build format bench
run:
	sh scripts/run.sh
test:
	sh scripts/test.sh
build:
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCP2_WERROR=ON && cmake --build build/dev
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
bench:
	sh bench/run.sh
