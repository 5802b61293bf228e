// Small file helpers over POSIX: existence and size tests, directory creation and the
// atomic whole-file write that every file the gateway replaces goes through.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veld::platform {

// True when `path` exists (any kind of file).
bool FileExists(const std::string& path);

// Size of the file in bytes, or 0 when it cannot be examined.
uint64_t FileSize(const std::string& path);

// Creates `path` and its missing parents with mode 0755. Returns true when the
// directory exists afterwards.
bool MakeDirs(const std::string& path);

// Replaces the file at `path` with `data`: a temporary file in the same directory is
// written, synced and renamed over `path`, and the directory is synced, so a crash
// leaves either the old or the new content. Missing parent directories are created.
// `mode` applies to a new file. Returns true on success; on failure *error (when not
// null) says why and the old file is untouched.
bool WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0644,
                         std::string* error = nullptr);

// RemoveOrphanedTempFiles: deletes the temporary files of WriteFileAtomically in `dir`
// ("<name>.tmp<PID>-<number>") whose writing process no longer runs, as a crash or a kill
// in the middle of a write leaves them; a live writer's file is left alone. Returns the
// number removed.
int RemoveOrphanedTempFiles(const std::string& dir);

// Reads the whole file into *out. Returns false when it cannot be read or is larger
// than `max_size` bytes.
bool ReadWholeFile(const std::string& path, std::string* out, uint64_t max_size);

// WriteFully: writes `len` bytes to `fd` (which may be in append mode), retrying after
// signals and short writes. Returns the bytes written: `len`, or fewer after a failure,
// with errno saying why (ENOSPC when the system wrote nothing without an error).
size_t WriteFully(int fd, const void* data, size_t len);

// ReadFullyAt: reads exactly `len` bytes at `offset` of `fd`. False on an error or when
// the file ends first.
bool ReadFullyAt(int fd, void* out, size_t len, int64_t offset);

// "text (0xN)": the errno text and number, the form every error message uses.
std::string ErrnoText(int err);

}  // namespace veld::platform
