/*
 * Chooses a file's picture by looking its extension up in a fixed table whose numbers are those
 * PaintContentsImage draws.
 */
#include "ui/restore_view.h"

#include "files/fs_common.h"

namespace ark {

int GetFileIcon(const std::string& name) {
    struct Kind {
        const char* extension;
        int image;
    };
    static constexpr Kind kKinds[] = {
        {"TXT", 16}, {"DOC", 15}, {"DOT", 15}, {"PPT", 14}, {"PPS", 14}, {"XLS", 13}, {"XLW", 13},
        {"MDB", 12}, {"MDE", 12}, {"JPG", 11}, {"GIF", 11}, {"BMP", 11}, {"AVI", 10}, {"MPG", 10},
        {"VOB", 10}, {"WAV", 9},  {"MP3", 9},  {"OGG", 9},  {"WMA", 9},  {"HTM", 8},  {"HTML", 8},
        {"TTF", 7},  {"MSI", 6},  {"ZIP", 5},  {"RAR", 5},  {"DLL", 4},  {"INI", 4},  {"OCX", 4},
    };
    const std::string extension = FSGetExtension(name);
    // The comparison is exact, so a lower-case "txt" from FSGetExtension would match no entry.
    for (const Kind& kind : kKinds)
        if (extension == kind.extension)
            return kind.image;
    // Unlisted extensions get the plain document.
    return 3;
}

}  // namespace ark
