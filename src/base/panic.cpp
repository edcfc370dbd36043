#include "base/panic.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include <fmt/core.h>

#include "base/program_image.h"

namespace qov::base {
namespace {

// The demangled form of a mangled name, or the name itself.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// "binary(mangled+0x1f) [0x...]" with the mangled name demangled.
std::string frameText(std::string_view symbol) {
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(symbol);
  std::string name(symbol.substr(open + 1, plus - open - 1));
  return fmt::format("{}({}{}", symbol.substr(0, open), demangle(name.c_str()),
                     symbol.substr(plus));
}

// The program's own functions, named from its file's symbol table. The program exports
// only the few symbols its modules bind to, so backtrace_symbols(3) names none of its
// own frames; the symbol table is not loaded with the program, so it is mapped here,
// while a stack is written, and let go after.
class programSymbols {
 public:
  programSymbols() {
    const ProgramImage image = FindProgramImage();
    bias_ = image.bias;
    for (const ProgramSegment& s : image.segments) {
      begin_ = begin_ == 0 ? s.start : std::min(begin_, s.start);
      end_ = std::max(end_, s.start + s.mem_size);
    }
    if (end_ == 0) return;
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) >= sizeof(Elf64_Ehdr)) {
      void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        file_ = static_cast<const char*>(m);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    if (file_) findTables();
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n > 0) exe_.assign(path, static_cast<size_t>(n));
  }
  ~programSymbols() {
    if (file_) ::munmap(const_cast<char*>(file_), size_);
  }
  programSymbols(const programSymbols&) = delete;
  programSymbols& operator=(const programSymbols&) = delete;

  // "program(function+0x1f) [0x...]" for a frame in the program's own code whose
  // function the table names; nullopt otherwise.
  std::optional<std::string> Describe(void* frame) const {
    const auto addr = reinterpret_cast<uintptr_t>(frame);
    if (!syms_ || addr < begin_ || addr >= end_) return std::nullopt;
    // A return address: the call is the byte before it, which for a call that never
    // returns may be the last byte of its function.
    const uint64_t at = addr - bias_ - 1;
    for (size_t i = 0; i < sym_count_; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, syms_ + i * sizeof(Elf64_Sym), sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
      if (at < sym.st_value || at - sym.st_value >= sym.st_size) continue;
      if (sym.st_name >= names_size_) return std::nullopt;
      const char* name = names_ + sym.st_name;
      const size_t len = strnlen(name, names_size_ - sym.st_name);
      if (len == names_size_ - sym.st_name) return std::nullopt;
      return fmt::format("{}({}+{:#x}) [{}]", exe_, demangle(name), addr - bias_ - sym.st_value,
                         frame);
    }
    return std::nullopt;
  }

 private:
  // Every offset is checked against the file: it is read as found.
  void findTables() {
    Elf64_Ehdr eh;
    std::memcpy(&eh, file_, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size_ ||
        (size_ - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
      return;
    auto section = [&](size_t i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, file_ + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
      return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      const Elf64_Shdr sh = section(i);
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum) continue;
      const Elf64_Shdr str = section(sh.sh_link);
      if (sh.sh_offset > size_ || sh.sh_size > size_ - sh.sh_offset || str.sh_offset > size_ ||
          str.sh_size > size_ - str.sh_offset)
        return;
      syms_ = file_ + sh.sh_offset;
      sym_count_ = sh.sh_size / sizeof(Elf64_Sym);
      names_ = file_ + str.sh_offset;
      names_size_ = str.sh_size;
      return;
    }
  }

  uintptr_t bias_ = 0, begin_ = 0, end_ = 0;
  const char* file_ = nullptr;
  size_t size_ = 0;
  const char* syms_ = nullptr;
  size_t sym_count_ = 0;
  const char* names_ = nullptr;
  size_t names_size_ = 0;
  std::string exe_ = "program";
};

}  // namespace

std::string CurrentExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "exception of type const char*";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type ? demangle(type->name()) : std::string("unknown"));
  }
}

std::string StackTrace(size_t max_bytes) {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  const programSymbols own;
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::optional<std::string> named = own.Describe(frames[i]);
    std::string line = fmt::format("#{} {}\n", i - 1,
                                   named     ? *named
                                   : symbols ? frameText(symbols.get()[i])
                                             : fmt::format("{}", frames[i]));
    if (out.size() + line.size() > max_bytes) break;
    out += line;
  }
  return out;
}

}  // namespace qov::base
