// Crash report writer. The exception section is built without allocating (fixed buffers,
// our own number formatting, pread/open/write) so that it survives a broken heap; the
// stack section walks and names the frames with backward-cpp's unwinder and libdw, which
// allocate, and is written frame by frame so that what was written survives a second fault.

#define BACKWARD_HAS_DW 1
#include "platform/crash_handler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <backward.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace veld::platform {
namespace {

// Report texts, GBK bytes (converted once with iconv; the UTF-8 text is in the comment).
// "错误信息：非法内存操作   异常代码 = "
constexpr char kGbkIllegalMemory[] =
    "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2\xa3\xba\xb7\xc7\xb7\xa8\xc4\xda\xb4\xe6\xb2\xd9\xd7\xf7   "
    "\xd2\xec\xb3\xa3\xb4\xfa\xc2\xeb = ";
// "错误信息：除数为0   异常代码 = "
constexpr char kGbkDivideByZero[] =
    "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2\xa3\xba\xb3\xfd\xca\xfd\xce\xaa"
    "0   \xd2\xec\xb3\xa3\xb4\xfa\xc2\xeb = ";
// "错误信息：堆栈溢出   异常代码 = "
constexpr char kGbkStackOverflow[] =
    "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2\xa3\xba\xb6\xd1\xd5\xbb\xd2\xe7\xb3\xf6   "
    "\xd2\xec\xb3\xa3\xb4\xfa\xc2\xeb = ";
// "错误信息：其它异常   异常代码 = "
constexpr char kGbkOtherException[] =
    "\xb4\xed\xce\xf3\xd0\xc5\xcf\xa2\xa3\xba\xc6\xe4\xcb\xfc\xd2\xec\xb3\xa3   "
    "\xd2\xec\xb3\xa3\xb4\xfa\xc2\xeb = ";
// "异常地址：0x"
constexpr char kGbkAddress[] =
    "\xd2\xec\xb3\xa3\xb5\xd8\xd6\xb7\xa3\xba"
    "0x";
// "\r\n\r\n模块名："
constexpr char kGbkModule[] = "\r\n\r\n\xc4\xa3\xbf\xe9\xc3\xfb\xa3\xba";
// "年", "月", "日  ", "时", "分", "秒"
constexpr char kGbkYear[] = "\xc4\xea";
constexpr char kGbkMonth[] = "\xd4\xc2";
constexpr char kGbkDay[] = "\xc8\xd5  ";
constexpr char kGbkHour[] = "\xca\xb1";
constexpr char kGbkMinute[] = "\xb7\xd6";
constexpr char kGbkSecond[] = "\xc3\xeb";
// ":::::::::::::::::::::: 堆栈信息 :::::::::::::::::::::"
constexpr char kGbkStackBanner[] =
    ":::::::::::::::::::::: \xb6\xd1\xd5\xbb\xd0\xc5\xcf\xa2 :::::::::::::::::::::";
// "堆栈信息:\r\n\r\n异常模块名："
constexpr char kGbkStackModule[] =
    "\xb6\xd1\xd5\xbb\xd0\xc5\xcf\xa2:\r\n\r\n\xd2\xec\xb3\xa3\xc4\xa3\xbf\xe9\xc3\xfb\xa3\xba";
// "\r\n函数名 : "
constexpr char kGbkFunction[] = "\r\n\xba\xaf\xca\xfd\xc3\xfb : ";
// "    内存地址: "
constexpr char kGbkDisplacement[] = "    \xc4\xda\xb4\xe6\xb5\xd8\xd6\xb7: ";

constexpr char kDashes[] = "-------------------------------------------------------------------";
constexpr char kCrLf[] = "\r\n";

// Exception codes written in the first line of the exception section.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
constexpr uint32_t kCodePrivilegedInstruction = 0xC0000096;
constexpr uint32_t kCodeIntOverflow = 0xC0000095;
constexpr uint32_t kCodeFloatDivideByZero = 0xC000008E;
constexpr uint32_t kCodeFloatInexact = 0xC000008F;
constexpr uint32_t kCodeFloatInvalid = 0xC0000090;
constexpr uint32_t kCodeFloatOverflow = 0xC0000091;
constexpr uint32_t kCodeFloatUnderflow = 0xC0000093;
constexpr uint32_t kCodeArrayBounds = 0xC000008C;
constexpr uint32_t kCodeFatalAppExit = 0x40000015;  // abort()

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// A fault this close to the interrupted stack pointer is taken for a stack overflow.
constexpr uintptr_t kStackOverflowWindow = 64 * 1024;
constexpr size_t kMaxFrames = 64;
constexpr size_t kMaxSymbolName = 512;
constexpr uint64_t kMaxSections = 65536;

// The process-wide crash state: signal handling is per process, so this is the one
// mutable global of the platform layer. Set-up fields are written by Install/Remove on
// one thread; the handler reads them and owns the atomics.
struct CrashState {
  std::atomic<pid_t> handling_tid{0};  // thread writing the report, 0 = none
  std::atomic<int> crash_signal{0};    // signal the process is dying of
  bool installed = false;
  void* stack_mapping = nullptr;
  stack_t previous_stack = {};
  struct sigaction previous[kSignalCount] = {};
  char report_path[kMaxCrashReportPath + 1] = {};
};
constinit CrashState g_crash;

// A fixed-size text that formats without allocating; what does not fit is dropped.
template <size_t N>
class ReportText {
 public:
  void Add(const char* text) { Add(text, strlen(text)); }
  void Add(const char* text, size_t len) {
    const size_t room = N - size_;
    const size_t n = len < room ? len : room;
    memcpy(data_ + size_, text, n);
    size_ += n;
  }
  // Lower-case hexadecimal, space-padded on the left to `width`.
  void AddHex(uint64_t value, int width) { AddNumber(value, 16, width, ' '); }
  // Decimal, zero-padded on the left to `width`.
  void AddDecimal(uint64_t value, int width) { AddNumber(value, 10, width, '0'); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void AddNumber(uint64_t value, unsigned base, int width, char pad) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    for (int i = n; i < width; ++i) Add(&pad, 1);
    while (n > 0) Add(&digits[--n], 1);
  }

  char data_[N];
  size_t size_ = 0;
};

// Appends to the report file: opened for appending (created when missing) and closed
// again for every piece, so that each finished piece is on disk before the next begins.
// O_NONBLOCK keeps a FIFO without a reader from stalling the handler. Failures lose the
// piece, nothing else.
void AppendToReport(const char* text, size_t len) {
  const int fd = open(g_crash.report_path,
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return;
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    len -= static_cast<size_t>(n);
  }
  close(fd);
}

template <size_t N>
void AppendToReport(const ReportText<N>& text) {
  AppendToReport(text.data(), text.size());
}

uintptr_t InstructionPointer(const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
  return reinterpret_cast<uintptr_t>(info->si_addr);
}

uintptr_t StackPointer(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  return 0;
#endif
}

// A SIGSEGV handled on the alternate stack whose fault address lies next to the
// interrupted stack pointer: the thread ran into the end of its stack.
bool IsStackOverflow(int sig, const siginfo_t* info, const void* context) {
  if (sig != SIGSEGV || (info->si_code != SEGV_MAPERR && info->si_code != SEGV_ACCERR)) {
    return false;
  }
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) == 0) return false;
  const uintptr_t fault = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t sp = StackPointer(context);
  if (fault == 0 || sp == 0) return false;
  const uintptr_t distance = fault > sp ? fault - sp : sp - fault;
  return distance <= kStackOverflowWindow;
}

struct FaultKind {
  const char* text;
  uint32_t code;
};

FaultKind ClassifyFault(int sig, const siginfo_t* info, const void* context) {
  switch (sig) {
    case SIGSEGV:
      if (IsStackOverflow(sig, info, context)) return {kGbkStackOverflow, kCodeStackOverflow};
      return {kGbkIllegalMemory, kCodeAccessViolation};
    case SIGBUS:
      return {kGbkIllegalMemory, kCodeAccessViolation};
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV:
          return {kGbkDivideByZero, kCodeIntDivideByZero};
        case FPE_INTOVF:
          return {kGbkOtherException, kCodeIntOverflow};
        case FPE_FLTDIV:
          return {kGbkOtherException, kCodeFloatDivideByZero};
        case FPE_FLTOVF:
          return {kGbkOtherException, kCodeFloatOverflow};
        case FPE_FLTUND:
          return {kGbkOtherException, kCodeFloatUnderflow};
        case FPE_FLTRES:
          return {kGbkOtherException, kCodeFloatInexact};
        case FPE_FLTSUB:
          return {kGbkOtherException, kCodeArrayBounds};
        default:
          return {kGbkOtherException, kCodeFloatInvalid};
      }
    case SIGILL:
      if (info->si_code == ILL_PRVOPC) return {kGbkOtherException, kCodePrivilegedInstruction};
      return {kGbkOtherException, kCodeIllegalInstruction};
    default:  // SIGABRT
      return {kGbkOtherException, kCodeFatalAppExit};
  }
}

// The loaded module that holds an address.
struct ModuleFacts {
  bool found = false;
  bool is_main_program = false;
  uint64_t load_bias = 0;
  char path[PATH_MAX] = {};
};

void FindModule(uintptr_t address, ModuleFacts* module) {
  Dl_info info = {};
  void* extra = nullptr;
  if (dladdr1(reinterpret_cast<void*>(address), &info, &extra, RTLD_DL_LINKMAP) == 0 ||
      extra == nullptr) {
    return;
  }
  const auto* map = static_cast<const link_map*>(extra);
  module->found = true;
  module->load_bias = map->l_addr;
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    // The main program: its loader name is argv[0]; the kernel knows the full path.
    module->is_main_program = true;
    const ssize_t n = readlink("/proc/self/exe", module->path, sizeof(module->path) - 1);
    module->path[n > 0 ? n : 0] = '\0';
  } else {
    strncpy(module->path, map->l_name, sizeof(module->path) - 1);
  }
}

bool FindModuleSection(const ModuleFacts& module, uintptr_t address, ElfSectionHit* hit) {
  if (!module.found || address < module.load_bias) return false;
  const int fd =
      open(module.is_main_program ? "/proc/self/exe" : module.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int found = FindElfSection(fd, address - module.load_bias, hit);
  close(fd);
  return found == 1;
}

// The exception section, in two appends: the fault itself first, then what the module
// lookup found, so that a lookup stuck on the loader's lock still leaves the fault on disk.
void WriteFault(const FaultKind& kind, uintptr_t address) {
  ReportText<1024> text;
  text.Add(kDashes);
  text.Add(kCrLf);
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  text.AddDecimal(static_cast<uint64_t>(local.tm_year + 1900), 4);
  text.Add(kGbkYear);
  text.AddDecimal(static_cast<uint64_t>(local.tm_mon + 1), 2);
  text.Add(kGbkMonth);
  text.AddDecimal(static_cast<uint64_t>(local.tm_mday), 2);
  text.Add(kGbkDay);
  text.AddDecimal(static_cast<uint64_t>(local.tm_hour), 2);
  text.Add(kGbkHour);
  text.AddDecimal(static_cast<uint64_t>(local.tm_min), 2);
  text.Add(kGbkMinute);
  text.AddDecimal(static_cast<uint64_t>(local.tm_sec), 2);
  text.Add(kGbkSecond);
  text.Add(kCrLf);

  text.Add(kind.text);
  text.AddHex(kind.code, 8);
  text.Add("   ");
  text.Add(kGbkAddress);
  text.AddHex(address, 0);  // the whole 64-bit address, not its low half
  AppendToReport(text);
}

void WriteFaultModule(const ModuleFacts& module, const ElfSectionHit* section) {
  ReportText<PATH_MAX + 256> text;
  text.Add(kGbkModule);
  text.Add(module.path);
  if (section != nullptr) {
    text.Add("\r\n\r\nSection name: ");
    text.Add(section->name);
    text.Add(" - offset(rva) : ");
    text.AddHex(section->offset, 0);
  }
  text.Add(kCrLf);
  text.Add(kCrLf);
  AppendToReport(text);
}

struct DwflCloser {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
struct FreeCloser {
  void operator()(char* p) const { free(p); }
};

// A symbol session over the modules of this process, or null when it cannot be made.
std::unique_ptr<Dwfl, DwflCloser> OpenProcessSymbols() {
  static const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                            nullptr, nullptr};
  std::unique_ptr<Dwfl, DwflCloser> dwfl(dwfl_begin(&kCallbacks));
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl.get());
  const int reported = dwfl_linux_proc_report(dwfl.get(), getpid());
  if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0 || reported != 0) return nullptr;
  return dwfl;
}

// One "函数名" line for a frame address; frames without a symbol add nothing.
void WriteFrame(Dwfl* dwfl, uintptr_t address) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, address);
  if (mod == nullptr) return;
  GElf_Off displacement = 0;
  GElf_Sym symbol = {};
  const char* name =
      dwfl_module_addrinfo(mod, address, &displacement, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr || name[0] == '\0') return;
  int status = -1;
  std::unique_ptr<char, FreeCloser> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  if (status == 0 && demangled) name = demangled.get();

  ReportText<kMaxSymbolName + 64> line;
  line.Add(kGbkFunction);
  line.Add(name, strnlen(name, kMaxSymbolName));
  line.Add(kGbkDisplacement);
  line.AddHex(displacement, 0);
  line.Add(kCrLf);
  AppendToReport(line);
}

void WriteStackSection(const ModuleFacts& module, uintptr_t address, siginfo_t* info,
                       void* context) {
  ReportText<PATH_MAX + 256> head;
  head.Add(kGbkStackBanner);
  head.Add(kCrLf);
  head.Add(kGbkStackModule);
  head.Add(module.path);
  head.Add(kCrLf);
  AppendToReport(head);

  // Walk from the interrupted frame: the frames of this handler are skipped.
  backward::StackTrace trace;
  trace.load_from(reinterpret_cast<void*>(address), kMaxFrames, context, info->si_addr);
  if (auto dwfl = OpenProcessSymbols()) {
    for (size_t i = 0; i < trace.size(); ++i) {
      WriteFrame(dwfl.get(), reinterpret_cast<uintptr_t>(trace[i].addr));
    }
  }

  ReportText<sizeof(kDashes) + 8> tail;
  tail.Add(kDashes);
  tail.Add(kCrLf);
  tail.Add(kCrLf);
  AppendToReport(tail);
}

// Ends the process with `sig` and its default action (core dump and exit status as if no
// handler had been installed).
[[noreturn]] void DieBySignal(int sig) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: every crash signal's default action ends the process
}

void OnReportTimeout(int /*sig*/) { DieBySignal(g_crash.crash_signal.load()); }

// Ends the process with the crash signal if the report has not finished in time.
void ArmReportTimeout() {
  struct sigaction action = {};
  action.sa_handler = OnReportTimeout;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGALRM, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  alarm(kCrashReportSeconds);
}

void OnCrashSignal(int sig, siginfo_t* info, void* context) {
  const pid_t self = gettid();
  pid_t writer = 0;
  if (!g_crash.handling_tid.compare_exchange_strong(writer, self)) {
    // A fault inside the report itself ends the process with the first signal; a second
    // thread's fault waits for the first report, whose end ends the process.
    if (writer == self) DieBySignal(g_crash.crash_signal.load());
    for (;;) pause();
  }
  g_crash.crash_signal.store(sig);
  ArmReportTimeout();
  if (g_crash.report_path[0] != '\0') {
    const uintptr_t address = InstructionPointer(info, context);
    WriteFault(ClassifyFault(sig, info, context), address);
    ModuleFacts module;
    FindModule(address, &module);
    ElfSectionHit section = {};
    const bool have_section = FindModuleSection(module, address, &section);
    WriteFaultModule(module, have_section ? &section : nullptr);
    WriteStackSection(module, address, info, context);
  }
  DieBySignal(sig);
}

// Maps an alternate signal stack of kCrashStackSize with an inaccessible guard page below
// it; returns the mapping (guard page first) or null.
void* MapSignalStack() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, kCrashStackSize + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, kCrashStackSize + page);
    return nullptr;
  }
  return mapping;
}

void* StackStart(void* mapping) {
  return static_cast<char*>(mapping) + static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Maps a stack and makes it the calling thread's alternate stack; returns the mapping and
// the stack it replaced, or null.
void* PushSignalStack(stack_t* previous) {
  void* mapping = MapSignalStack();
  if (mapping == nullptr) return nullptr;
  stack_t stack = {};
  stack.ss_sp = StackStart(mapping);
  stack.ss_size = kCrashStackSize;
  if (sigaltstack(&stack, previous) != 0) {
    munmap(mapping, kCrashStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    return nullptr;
  }
  return mapping;
}

// Puts `previous` back and releases `mapping` when the calling thread still uses that
// stack and is not running on it; otherwise leaves both alone (a stack that may still be
// in use is never released).
void PopSignalStack(void* mapping, const stack_t& previous) {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != StackStart(mapping) ||
      (current.ss_flags & SS_ONSTACK) != 0) {
    return;
  }
  stack_t restore = previous;
  restore.ss_flags &= SS_DISABLE;
  if (sigaltstack(&restore, nullptr) != 0) return;
  munmap(mapping, kCrashStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

// ELF section lookup helpers: every read is bounds- and overflow-checked by pread itself
// (short reads fail) and by explicit offset arithmetic.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) return false;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadSectionHeader(int fd, const Elf64_Ehdr& header, uint64_t index, Elf64_Shdr* section) {
  uint64_t offset = 0;
  if (__builtin_mul_overflow(index, uint64_t{header.e_shentsize}, &offset) ||
      __builtin_add_overflow(offset, header.e_shoff, &offset)) {
    return false;
  }
  return ReadAt(fd, section, sizeof(*section), offset);
}

bool HoldsAddress(const Elf64_Shdr& section, uint64_t address) {
  if (section.sh_type == SHT_NULL || (section.sh_flags & SHF_ALLOC) == 0) return false;
  // .tbss takes no address space of its own: it overlaps the sections after it.
  if (section.sh_type == SHT_NOBITS && (section.sh_flags & SHF_TLS) != 0) return false;
  return address >= section.sh_addr && address - section.sh_addr < section.sh_size;
}

// Copies the name at `name_offset` of the section-name table, cut to the buffer; leaves
// the name empty when the table or the offset is damaged.
void ReadSectionName(int fd, const Elf64_Ehdr& header, uint64_t names_index, uint64_t count,
                     uint32_t name_offset, ElfSectionHit* hit) {
  hit->name[0] = '\0';
  Elf64_Shdr names = {};
  if (names_index >= count || !ReadSectionHeader(fd, header, names_index, &names) ||
      names.sh_type == SHT_NOBITS || name_offset >= names.sh_size) {
    return;
  }
  uint64_t length = names.sh_size - name_offset;
  if (length > sizeof(hit->name) - 1) length = sizeof(hit->name) - 1;
  uint64_t offset = 0;
  if (__builtin_add_overflow(names.sh_offset, uint64_t{name_offset}, &offset) ||
      !ReadAt(fd, hit->name, static_cast<size_t>(length), offset)) {
    hit->name[0] = '\0';
    return;
  }
  hit->name[length] = '\0';
}

}  // namespace

int SetCrashReportPath(std::string_view path) {
  if (path.size() > kMaxCrashReportPath || path.find('\0') != std::string_view::npos) {
    g_crash.report_path[0] = '\0';
    return 0;
  }
  memcpy(g_crash.report_path, path.data(), path.size());
  g_crash.report_path[path.size()] = '\0';
  return 1;
}

int InstallCrashHandler() {
  if (g_crash.installed) return 1;
  // Load the time zone and prime the unwinder now, not in a dying process.
  tzset();
  {
    backward::StackTrace warm_up;
    warm_up.load_here(2);
  }
  stack_t previous_stack = {};
  void* mapping = PushSignalStack(&previous_stack);
  if (mapping == nullptr) return 0;

  struct sigaction action = {};
  action.sa_sigaction = OnCrashSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (sigaction(kCrashSignals[i], &action, &g_crash.previous[i]) != 0) {
      while (i-- > 0) sigaction(kCrashSignals[i], &g_crash.previous[i], nullptr);
      PopSignalStack(mapping, previous_stack);
      return 0;
    }
  }
  g_crash.previous_stack = previous_stack;
  g_crash.stack_mapping = mapping;
  g_crash.installed = true;
  return 1;
}

void RemoveCrashHandler() {
  if (!g_crash.installed) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kCrashSignals[i], &g_crash.previous[i], nullptr);
  }
  PopSignalStack(g_crash.stack_mapping, g_crash.previous_stack);
  g_crash.stack_mapping = nullptr;
  g_crash.installed = false;
}

ThreadCrashStack::ThreadCrashStack() {
  stack_t previous = {};
  mapping_ = PushSignalStack(&previous);
  previous_sp_ = previous.ss_sp;
  previous_size_ = previous.ss_size;
  previous_flags_ = previous.ss_flags;
}

ThreadCrashStack::~ThreadCrashStack() {
  if (mapping_ == nullptr) return;
  stack_t previous = {};
  previous.ss_sp = previous_sp_;
  previous.ss_size = previous_size_;
  previous.ss_flags = previous_flags_;
  PopSignalStack(mapping_, previous);
}

int FindElfSection(int fd, uint64_t address, ElfSectionHit* hit) {
  if (fd < 0 || hit == nullptr) return 0;
  Elf64_Ehdr header = {};
  if (!ReadAt(fd, &header, sizeof(header), 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shoff == 0 || header.e_shentsize < sizeof(Elf64_Shdr)) {
    return 0;
  }
  // Files with very many sections keep the real count and name-table index in section 0.
  uint64_t count = header.e_shnum;
  uint64_t names_index = header.e_shstrndx;
  if (count == 0 || names_index == SHN_XINDEX) {
    Elf64_Shdr first = {};
    if (!ReadSectionHeader(fd, header, 0, &first)) return 0;
    if (count == 0) count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  }
  if (count > kMaxSections) count = kMaxSections;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr section = {};
    if (!ReadSectionHeader(fd, header, i, &section)) return 0;
    if (!HoldsAddress(section, address)) continue;
    hit->offset = address - section.sh_addr;
    ReadSectionName(fd, header, names_index, count, section.sh_name, hit);
    return 1;
  }
  return 0;
}

}  // namespace veld::platform
