#include "plimo/platform/dynlib.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace plimo::platform {

namespace {

// dlerror's text without a leading "<path>: " (the loader names the file it was given; the
// caller decides where the path goes).
std::string loader_reason(const std::string& path, const char* text) {
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view("unknown error");
  if (!path.empty() && t.size() > path.size() + 2 && t.starts_with(path) && t.substr(path.size(), 2) == ": ") {
    t.remove_prefix(path.size() + 2);
  }
  return std::string(t);
}

constexpr std::string_view kTruncated = "file is truncated: ";

bool read_at(int fd, void* out, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Whether [offset, offset + count * entry) lies inside a file of `size` bytes.
bool extent_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::uint64_t size) {
  if (count == 0) return true;
  if (entry != 0 && count > (UINT64_MAX - offset) / entry) return false;
  return offset + count * entry <= size;
}

template <class Ehdr, class Phdr>
std::optional<std::string> elf_extents_problem(int fd, std::uint64_t size, std::uint64_t page) {
  Ehdr eh{};
  if (size < sizeof eh || !read_at(fd, &eh, sizeof eh, 0)) return std::nullopt;  // the loader says why
  const auto truncated = [&](const std::string& what, std::uint64_t end) {
    return std::string(kTruncated) + what + " ends at byte " + std::to_string(end) + ", the file has " +
           std::to_string(size);
  };
  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Phdr)) return std::nullopt;
  if (!extent_inside(eh.e_phoff, eh.e_phnum, eh.e_phentsize, size)) {
    return truncated("the program header table",
                     std::uint64_t{eh.e_phoff} + std::uint64_t{eh.e_phnum} * eh.e_phentsize);
  }
  // Section headers are never read by the loader: a file cut inside them still loads whole.
  std::vector<Phdr> ph(eh.e_phnum);
  if (!ph.empty() && !read_at(fd, ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff)) {
    return std::string(kTruncated) + "its program headers cannot be read";
  }
  for (const Phdr& p : ph) {
    if (p.p_type != PT_LOAD && p.p_type != PT_DYNAMIC) continue;
    if (p.p_filesz == 0) {
      // Memory only: no file byte is read, except that the loader clears the rest of the page
      // its offset falls in when that offset is not page aligned, so that page must start
      // inside the file; otherwise the offset may lie anywhere.
      const std::uint64_t in_page = p.p_offset % page;
      if (p.p_type != PT_LOAD || p.p_memsz == 0 || in_page == 0 || p.p_offset - in_page < size) continue;
      return truncated("the page of a memory-only segment", p.p_offset - in_page + 1);
    }
    if (!extent_inside(p.p_offset, 1, p.p_filesz, size)) {
      return truncated("a loadable segment", std::uint64_t{p.p_offset} + std::uint64_t{p.p_filesz});
    }
  }
  return std::nullopt;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

// The loader maps an ELF file's segments as its headers describe them; a file cut short is
// mapped past its end and the first touch of the missing pages ends the process with SIGBUS.
// Such a file is refused here, before it is handed to the loader. Anything that is not a
// well-formed ELF file of this machine's class is left to the loader, which says why.
std::optional<std::string> elf_truncation(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> problem;
  struct stat st {};
  unsigned char ident[EI_NIDENT] = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= EI_NIDENT && read_at(fd, ident, EI_NIDENT, 0) &&
      std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == kNativeData) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
    if (ident[EI_CLASS] == ELFCLASS64) {
      problem = elf_extents_problem<Elf64_Ehdr, Elf64_Phdr>(fd, size, page);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
      problem = elf_extents_problem<Elf32_Ehdr, Elf32_Phdr>(fd, size, page);
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace

DynLib::DynLib(DynLib&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)), keep_(o.keep_) {}

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
    keep_ = o.keep_;
  }
  return *this;
}

DynLib::~DynLib() { close(); }

void DynLib::close() {
  if (handle_ != nullptr && !keep_) dlclose(handle_);
  handle_ = nullptr;
}

base::Result<DynLib, std::string> DynLib::open(const std::filesystem::path& path) {
  const std::string p = path.string();
  if (p.empty()) return base::unexpected(std::string("empty library path"));
  // A bare name is found by the loader's own search; a path names the file that is mapped.
  if (p.find('/') != std::string::npos) {
    if (auto problem = elf_truncation(p)) return base::unexpected(std::move(*problem));
  }
  (void)dlerror();
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::unexpected(loader_reason(p, dlerror()));
  DynLib lib;
  lib.handle_ = h;
  lib.path_ = path;
  return lib;
}

base::Result<void*, std::string> DynLib::symbol(const char* name) const {
  if (handle_ == nullptr) return base::unexpected(std::string("library not loaded"));
  (void)dlerror();
  void* s = dlsym(handle_, name);
  if (const char* text = dlerror(); text != nullptr) {
    const std::string err = text;  // the next loader call may reuse the text's storage
    // The loader names the library by the file it found, which for a bare name is not the
    // name given.
    std::string found;
    struct link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) found = map->l_name;
    std::string reason = loader_reason(found, err.c_str());
    return base::unexpected(reason == err ? loader_reason(path_.string(), err.c_str()) : std::move(reason));
  }
  // A symbol whose value is null exists but cannot be called.
  if (s == nullptr) return base::unexpected(std::string("null symbol: ") + name);
  return s;
}

bool dynlib_reason_is_bad_file(std::string_view reason) {
  // The loader's texts for a file that is not a whole ELF file, and our own for one cut short.
  return reason.starts_with(kTruncated) || reason == "invalid ELF header" || reason == "file too short";
}

}  // namespace plimo::platform
