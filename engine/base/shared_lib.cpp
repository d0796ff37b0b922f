/*
 * Opens shared libraries, finds symbols in them and locates the running executable.
 */
#include "base/shared_lib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "base/utf8.h"

namespace pelk {

std::string text_from_c(const char* s) {
  if (!s) return {};
  std::string_view in(s);
  if (is_valid_utf8(in)) return std::string(in);
  std::string out;
  // The loop has no step of its own and relies on next_char to move pos on.
  for (size_t pos = 0; pos < in.size();) append_utf8(out, next_char(in, pos));
  return out;
}

Result<void*, std::string> open_shared_library(std::string_view path) {
  std::string p(path);
  // dlopen would stop at the NUL and open a different, shorter path.
  if (p.find('\0') != std::string::npos) return err(p + ": a NUL in the path");
  dlerror();  // clear an earlier failure's text
  void* h = dlopen(p.c_str(), RTLD_NOW);
  if (h) return h;
  // dlerror clears its text when read, so it is called once and the result kept.
  const char* why = dlerror();
  if (!why) return err(p + ": not loaded");
  return err(text_from_c(why));
}

void* find_symbol(void* library, std::string_view name) {
  std::string n(name);
  return dlsym(library, n.c_str());
}

std::optional<std::string> executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a full buffer counts as a failure.
  if (n <= 0 || n >= (ssize_t)sizeof buf) return std::nullopt;
  std::string path(buf, (size_t)n);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/prog" the slash itself is kept, giving "/" and not an empty text.
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace pelk
