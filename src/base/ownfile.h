// Files the agent writes as root beside other users: each is opened relative
// to a directory whose owner and mode were checked on the open directory
// itself, and never through a symbolic link, so no other user can steer a
// create or an append to a file of their choosing.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "base/error.h"

namespace twa {

// Opens dir (O_DIRECTORY, the last component not followed) and checks it: it
// must be owned by root or by the effective user, and neither group nor
// others may write it. The descriptor is the caller's to close.
std::expected<int, Error> OpenOwnDir(const std::string& dir);

// mkdir -p: each missing directory is made with mode (0750 or 0700); one that
// exists is left for OpenOwnDir to judge.
Error MakeDirAll(const std::string& dir, mode_t mode);

// Opens path's last component with flags | O_NOFOLLOW | O_CLOEXEC relative
// to its checked directory; only a regular file is accepted.
std::expected<int, Error> OpenOwnFile(const std::string& path, int flags, mode_t mode);

// The same inside an already checked directory.
std::expected<int, Error> OpenOwnFileAt(int dirfd, const std::string& dir, const std::string& name, int flags,
                                        mode_t mode);

// Why the directory at dirfd would be refused ("" when it is fine): tests and
// the helper check share it.
std::string OwnDirProblem(const std::string& dir, uid_t owner, mode_t mode);

}  // namespace twa
