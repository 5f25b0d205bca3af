#pragma once

#include <string>

namespace ark {

// An SQL text literal: the text between apostrophes with every apostrophe inside it doubled.
std::string SqlText(const std::string& text);

// The stored-path form of the path columns (Files.file, Files.path, Paths.path). On POSIX, where
// '/' is the separator and may occur in every path, the form is the path itself.
std::string EncodeStoredPath(const std::string& path);
std::string DecodeStoredPath(const std::string& stored);

// The Windows form, kept for a Windows build: apostrophes written as '/', and back.
std::string EncodeStoredPathWindows(const std::string& path);
std::string DecodeStoredPathWindows(const std::string& stored);

}  // namespace ark
