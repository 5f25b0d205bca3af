#pragma once

#include <string>

namespace ark {

// What the restore windows show beside the engine's plain data: the contents tree's file-type
// images and the titles of their message boxes.

// The title of the restore's message boxes.
inline constexpr const char* kRestoreBoxTitle = "ARK - Hoardwell";
// The title of the selection dialog's error box (the application title).
inline constexpr const char* kSelBackupBoxTitle = "ARK";

// The file-type image (3 to 16) of a file name, by its extension.
int GetFileIcon(const std::string& name);
// Folder nodes (the root included) carry image 1 (closed) or 2 (open); file nodes 3 to 16.
inline bool IsFolderImage(int image) {
    return image == 1 || image == 2;
}

}  // namespace ark
