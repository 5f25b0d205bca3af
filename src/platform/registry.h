#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"

namespace ark {

// Value types of the machine-wide settings store, numbered as the Windows registry numbers them.
enum class RegType : std::uint32_t { None = 0, Sz = 1, Dword = 4 };

// One stored value. For Sz, `text` is returned as the Windows registry returns it: the stored text
// followed by one NUL character (the reported length counts it). For Dword, `dword` holds the number.
struct RegValue {
    RegType type = RegType::None;
    std::string text;
    std::uint32_t dword = 0;
};

// Stands in for HKEY_LOCAL_MACHINE: a text file with one [section] per full key path and one
// name=value line per value (text as it is, numbers as dword:XXXXXXXX). A missing file, section or
// value reads as absent. Writes replace the file atomically (temporary file + rename) and change
// only the written value's line: comments, blank lines and lines of other forms stay as they are.
class RegistryFile {
  public:
    explicit RegistryFile(std::string path);

    // `key` is the full key path as written in the section header, e.g.
    // "HKEY_LOCAL_MACHINE\SOFTWARE\Corvan\ARK\Settings".
    std::optional<RegValue> Read(const std::string& key, const std::string& name) const;

    // Stores a value, creating the section if needed. For Sz one trailing NUL of `text` is dropped
    // before writing (the file cannot hold it). Returns false, leaving the file as it was, when the
    // file cannot be read or written or the value cannot be held by its syntax: a line break in the
    // value, name or key, '=' in the name, ']' in the key, or a text that reads as dword:XXXXXXXX.
    bool Write(const std::string& key, const std::string& name, const RegValue& value);

    // Ok when the file is missing (no settings yet) or is a regular file that can be read; otherwise
    // the reason (a link, a FIFO, a device, a folder, no permission). Read answers such a file as
    // absent and Write refuses it.
    Status Readable() const;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace ark
