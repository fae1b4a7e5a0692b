#pragma once
// A hand-made x86-64 shared object the loader takes, for tests of how libraries load: small
// enough to vary one header field at a time.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plimo::testsupport {

// The smallest shared object the loader takes: one read-write segment holding the headers, the
// dynamic section, an empty symbol and the string table; a memory-only segment; no stack
// execution. `needed` names a library it depends on.
struct TinyElf {
  std::string needed;
  // The memory-only segment's file offset and address; 0: at the file's end, on the next page.
  std::uint64_t bss_offset = 0;
  std::uint64_t text_filesz_extra = 0;
  std::uint64_t shoff = 0;
  std::uint16_t shnum = 0;
};

inline std::string tiny_elf(const TinyElf& o) {
  std::string strtab(1, '\0');
  if (!o.needed.empty()) strtab += o.needed + '\0';
  constexpr std::uint64_t kPh = 4;
  const std::uint64_t dyn_off = sizeof(Elf64_Ehdr) + kPh * sizeof(Elf64_Phdr);
  std::vector<Elf64_Dyn> dyn;
  if (!o.needed.empty()) dyn.push_back({DT_NEEDED, {1}});
  const std::uint64_t ndyn = dyn.size() + 5;
  const std::uint64_t sym_off = dyn_off + ndyn * sizeof(Elf64_Dyn);
  const std::uint64_t str_off = sym_off + sizeof(Elf64_Sym);
  const std::uint64_t size = str_off + strtab.size();
  for (const Elf64_Dyn d :
       {Elf64_Dyn{DT_STRTAB, {str_off}}, Elf64_Dyn{DT_STRSZ, {strtab.size()}}, Elf64_Dyn{DT_SYMTAB, {sym_off}},
        Elf64_Dyn{DT_SYMENT, {sizeof(Elf64_Sym)}}, Elf64_Dyn{DT_NULL, {0}}}) {
    dyn.push_back(d);
  }
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_shoff = o.shoff;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = kPh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = o.shnum;
  const std::uint64_t bss_off = o.bss_offset != 0 ? o.bss_offset : size;
  const std::uint64_t bss = o.bss_offset != 0 ? o.bss_offset : 0x1000 + size;
  const Elf64_Phdr ph[kPh] = {
      {PT_LOAD, PF_R | PF_W, 0, 0, 0, size + o.text_filesz_extra, size + o.text_filesz_extra, 0x1000},
      {PT_LOAD, PF_R | PF_W, bss_off, bss, bss, 0, 0x1000, 0x1000},
      {PT_DYNAMIC, PF_R | PF_W, dyn_off, dyn_off, dyn_off, ndyn * sizeof(Elf64_Dyn), ndyn * sizeof(Elf64_Dyn), 8},
      {PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0, 0, 16},
  };
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(ph), sizeof ph);
  out.append(reinterpret_cast<const char*>(dyn.data()), dyn.size() * sizeof(Elf64_Dyn));
  out.append(sizeof(Elf64_Sym), '\0');
  out += strtab;
  return out;
}

}  // namespace plimo::testsupport
