#pragma once

#include <functional>
#include <string>

#include "platform/mounted_tree.h"
#include "platform/status.h"

namespace ark {

// Serves `tree` read-only at the folder `mountPoint` through FUSE (libfuse 3) until the mount is
// taken away (fusermount3 -u, umount) or the process receives SIGINT, SIGTERM or SIGHUP, and then
// unmounts. `mounted` is called once the mount is in place, before the first request is served.
// The requests are served on several threads at once: `tree` must take calls from any of them.
Status ServeMountedTree(const std::string& mountPoint, MountedTree& tree,
                        const std::function<void()>& mounted);

}  // namespace ark
