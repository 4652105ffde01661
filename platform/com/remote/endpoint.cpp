/*
 * Finds the run directory under the platform root, creating run/ and run/com as needed and
 * checking each level's trust in turn. Class links in it are named by the CLSID's string form.
 */
#include "platform/com/remote/endpoint.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"

namespace com::remote {

std::string RunDirectory(bool* untrusted) {
  if (untrusted) *untrusted = false;
  const auto refuse = [&] {
    if (untrusted) *untrusted = true;
    return std::string();
  };
  if (PreparePlatRoot() == ERROR_UNTRUSTED_PLATFORM_ROOT) return refuse();
  if (!MakePlatDirectory("run")) return {};
  if (CheckTrusted(PlatPath("run")) != ERROR_SUCCESS) return refuse();
  const std::string dir = PlatPath("run/com");
  // EEXIST is accepted because an existing directory is still checked for trust on the next line.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (CheckTrusted(dir) != ERROR_SUCCESS) return refuse();
  return dir;
}

std::string ClassEndpointName(const GUID& clsid) { return ToUtf8(GuidToString(clsid)); }

}  // namespace com::remote
