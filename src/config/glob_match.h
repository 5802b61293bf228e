// GlobMatch: the path-pattern matcher of the file-transfer rights. It follows the C
// library's fnmatch with no flags: '*', '?', bracket sets, backslash escapes; '/' and a
// leading '.' are ordinary characters and case matters. Stateless; safe for concurrent use.
#pragma once

namespace veld {

// GlobMatch: 0 when the whole `text` matches `pattern`, 1 when it does not (also when
// either argument is null). A '[' without its closing ']' stands for itself, as fnmatch
// treats it.
int GlobMatch(const char* pattern, const char* text);

}  // namespace veld
