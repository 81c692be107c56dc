// Where a listed file's converted content goes, shared by the convert command and the check.
#pragma once

#include <string>

namespace cp2::conversion {

// The listed path itself, or with ".Unicode" appended when addSuffix is set.
std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix);

// With addSuffix, throws EFCreateError "Cannot create file \"<target>\". It leads to the file
// being converted" when the target is the listed file itself (a link to it, say): saving would
// replace the very file the suffix was meant to keep.
void RefuseTargetThatIsTheSource(const std::u16string& listedPath, bool addSuffix);

}  // namespace cp2::conversion
