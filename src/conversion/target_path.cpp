// Where a listed file's converted content goes.
#include "conversion/target_path.h"

#include "platform/errors.h"
#include "platform/file_read.h"

namespace cp2::conversion {

std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix) {
  return addSuffix ? listedPath + u".Unicode" : listedPath;
}

void RefuseTargetThatIsTheSource(const std::u16string& listedPath, bool addSuffix) {
  // Without the suffix, the target is the listed path itself, so there is nothing to refuse.
  if (!addSuffix) return;
  const std::u16string target = TargetPath(listedPath, true);
  // File identities are compared, not path text, so a ".Unicode" name linked to the listed file is
  // still caught.
  if (platform::FileIdentity(target) == platform::FileIdentity(listedPath))
    platform::ThrowCreateError(target, platform::kLeadsToTheSource);
}

}  // namespace cp2::conversion
