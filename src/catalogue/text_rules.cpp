#include "catalogue/text_rules.h"

#include <algorithm>

namespace ark {

std::string SqlText(const std::string& text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '\'';
    for (const char c : text) {
        literal += c;
        if (c == '\'')
            literal += '\'';
    }
    literal += '\'';
    return literal;
}

// On POSIX a path may hold '/' and '\'' alike, so no character is free to stand for the
// apostrophe: the stored form is the path itself, and SqlText alone keeps statements sound.
std::string EncodeStoredPath(const std::string& path) {
    return path;
}
std::string DecodeStoredPath(const std::string& stored) {
    return stored;
}

std::string EncodeStoredPathWindows(const std::string& path) {
    std::string stored = path;
    std::replace(stored.begin(), stored.end(), '\'', '/');
    return stored;
}

std::string DecodeStoredPathWindows(const std::string& stored) {
    std::string path = stored;
    std::replace(path.begin(), path.end(), '/', '\'');
    return path;
}

}  // namespace ark
