/*
 * Checks the crash handler from the outside. Each crash case runs in a forked child that sets the
 * report path, installs the handler and dies one chosen way. The parent checks that the child died
 * of the expected signal, then walks the report line by line: it is split on CRLF and compared
 * against GBK bytes produced here with iconv. Further tests cover appending to an existing report,
 * report paths that cannot be used, paths longer than the limit, and whether install and remove
 * leave the signal actions and alternate stack as they found them. The rest checks FindElfSection
 * on this executable and on a small hand-built ELF image, whole and damaged.
 */
#include "platform/crash_handler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace veld::platform {
namespace {

using veld::testing::ReadFile;
using veld::testing::TempRoot;
using veld::testing::WriteFile;

// GBK bytes of a UTF-8 text, converted here independently of the handler's constants.
std::string Gbk(const std::string& utf8) {
  // On any conversion failure this returns an empty string, so a comparison against it fails
  // instead of passing by accident.
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string in = utf8;
  // GBK never needs more bytes than UTF-8 for the same text (a 3-byte UTF-8 character becomes 2
  // GBK bytes), so twice the input plus 8 leaves room to spare.
  std::string out(in.size() * 2 + 8, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t src_left = in.size();
  size_t dst_left = out.size();
  // A single call converts the whole input; an unconvertible character or a full buffer returns -1
  // and yields the empty string below.
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "";
  // dst_left is the unused tail of the buffer, so this keeps exactly the bytes iconv wrote.
  out.resize(out.size() - dst_left);
  return out;
}

std::string SelfPath() {
  std::error_code ec;
  // The error_code overload reports failure as an empty path instead of throwing inside a test
  // helper.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Ways to die, one out-of-line function each so that the report must name it.
__attribute__((noinline, no_sanitize("undefined"))) void CrashByNullWrite(const std::string&) {
  // Both the pointer and the pointee are volatile, so the compiler cannot see the null store as
  // dead or fold it away, and the write really faults.
  volatile int* volatile target = nullptr;
  *target = 7;
}

__attribute__((noinline, no_sanitize("undefined"))) void CrashByDivideByZero(const std::string&) {
  // A volatile divisor keeps the division at run time, so the CPU raises the fault the case
  // expects (SIGFPE) instead of the compiler acting on a known zero.
  volatile int divisor = 0;
  volatile int quotient = 10 / divisor;
  (void)quotient;
}

__attribute__((noinline)) void CrashByAbort(const std::string&) { std::abort(); }

// The case table expects this trap to kill the child with SIGILL.
__attribute__((noinline)) void CrashByIllegalInstruction(const std::string&) { __builtin_trap(); }

// Touches a mapped page past the end of an empty file.
__attribute__((noinline)) void CrashByBusError(const std::string& scratch) {
  const std::string path = scratch + "/empty.map";
  // O_TRUNC leaves the file at zero length, so the page mapped below has no file bytes behind it.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  // If the mapping fails the function returns, and RunCrashingChild then exits 91, which the test
  // reports as a child that was not signalled.
  if (page == MAP_FAILED) return;
  // Reading a mapped page that lies wholly past the end of the file raises SIGBUS.
  volatile char byte = *static_cast<volatile char*>(page);
  (void)byte;
}

__attribute__((noinline)) int CrashByRecursion(int depth, int limit) {
  // Each level keeps a 512-byte volatile array, so every call uses real stack.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Adding frame[0] after the recursive call stops it from becoming a tail call, so the frames
  // pile up until the stack runs out.
  if (depth < limit) return CrashByRecursion(depth + 1, limit) + frame[0];
  return frame[0];
}

void CrashByStackOverflow(const std::string&) {
  // A volatile INT32_MAX cannot be seen through at compile time, and the stack runs out long
  // before the depth gets near it.
  volatile int limit = INT32_MAX;
  CrashByRecursion(0, limit);
}

// The overflow on a second thread that set up its own crash stack.
void CrashByStackOverflowOnThread(const std::string&) {
  std::thread worker([] {
    // The worker sets up its own crash stack before overflowing; a signal handler cannot run on
    // the stack that has just overflowed.
    ThreadCrashStack crash_stack;
    // If the stack cannot be set up, the worker returns; the child then exits 91 and the test
    // fails on WIFSIGNALED.
    if (!crash_stack.ok()) return;
    volatile int limit = INT32_MAX;
    CrashByRecursion(0, limit);
  });
  worker.join();
}

// Runs `crash` in a child process that reports to `report_path`; returns the wait status.
int RunCrashingChild(const std::string& report_path, const std::string& scratch,
                     const std::function<void(const std::string&)>& crash) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A zero core limit keeps the expected crashes from leaving core files behind.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    SetCrashReportPath(report_path);
    // Exit 90 tells a failed install apart from a crash that did not happen (91); neither is a
    // signal death, so the test's first assertion catches both.
    if (InstallCrashHandler() != 1) _exit(90);
    crash(scratch);
    _exit(91);  // the crash did not happen
  }
  int status = 0;
  // The child's whole exit, report included, is finished before the parent reads the report file.
  waitpid(pid, &status, 0);
  return status;
}

// Splits on CRLF and keeps the piece after the last separator, so "a\r\nb\r\n" gives {"a", "b",
// ""}; a report that ends in CRLF therefore ends in an empty element.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Turns every digit into 'D' so the timestamp line can be compared whatever the date and time.
std::string MaskDigits(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = 'D';
  }
  return text;
}

bool IsHex(const std::string& text) {
  // Only lowercase hex is accepted, and an empty string is not hex, so a missing address or offset
  // fails the check.
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct CrashCase {
  const char* name;
  void (*crash)(const std::string&);
  int signal;
  const char* first_line;  // UTF-8
  // Searched for as a substring in the function names of the stack frames.
  const char* function;
  bool in_test_module;  // the faulting instruction is in this program (not in libc)
};

// Makes gtest print the case name instead of raw bytes in failure messages.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, ChildDiesOfItsSignalAfterWritingTheReport) {
  const CrashCase& c = GetParam();
  TempRoot root;
  const std::string report_path = root.Sub("velddebug.txt");

  const int status = RunCrashingChild(report_path, root.path(), c.crash);
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  const std::string report = ReadFile(report_path);
  const std::vector<std::string> lines = SplitCrLf(report);
  // Seventeen is the shortest report: eight exception lines (0 to 7), four stack-banner lines (8
  // to 11), one frame pair (12, 13), then the closing dashes and two empty lines (14 to 16).
  ASSERT_GE(lines.size(), 17u) << report;
  const std::string dashes(67, '-');

  // Exception section.
  EXPECT_EQ(lines[0], dashes);
  // The date and time line, compared with its digits masked.
  EXPECT_EQ(MaskDigits(lines[1]), Gbk("DDDD年DD月DD日  DD时DD分DD秒"));
  const std::string first = Gbk(c.first_line) + Gbk("异常地址：0x");
  // The line begins with the case's error text and then the address label; the hex address after
  // it is checked separately.
  ASSERT_EQ(lines[2].substr(0, first.size()), first);
  EXPECT_TRUE(IsHex(lines[2].substr(first.size()))) << lines[2];
  EXPECT_EQ(lines[3], "");
  const std::string module_prefix = Gbk("模块名：");
  ASSERT_EQ(lines[4].substr(0, module_prefix.size()), module_prefix);
  const std::string module = lines[4].substr(module_prefix.size());
  // When the fault is in this program, the module must be this executable's own path; abort faults
  // inside the C library, so for it only an absolute path is required.
  if (c.in_test_module) {
    EXPECT_EQ(module, SelfPath());
  } else {
    EXPECT_EQ(module.substr(0, 1), "/");
  }
  EXPECT_EQ(lines[5], "");
  const std::string section = "Section name: .text - offset(rva) : ";
  // Only the label before the offset is fixed; the offset itself varies from build to build.
  EXPECT_EQ(lines[6].substr(0, section.size()), section);
  EXPECT_TRUE(IsHex(lines[6].substr(section.size()))) << lines[6];
  const size_t at = 7;
  EXPECT_EQ(lines[at], "");

  // Stack section.
  EXPECT_EQ(lines[at + 1], Gbk(":::::::::::::::::::::: 堆栈信息 :::::::::::::::::::::"));
  EXPECT_EQ(lines[at + 2], Gbk("堆栈信息:"));
  EXPECT_EQ(lines[at + 3], "");
  // The stack section repeats the module name found in the exception section.
  EXPECT_EQ(lines[at + 4], Gbk("异常模块名：") + module);
  const std::string function_prefix = Gbk("函数名 : ");
  const std::string displacement = Gbk("    内存地址: ");
  std::vector<std::string> functions;
  size_t i = at + 5;
  // Frames come in pairs, an empty line and then a frame line; the loop stops at the first pair
  // that does not fit, and i ends on the closing dash line.
  for (; i + 1 < lines.size() && lines[i].empty() && lines[i + 1].starts_with(function_prefix);
       i += 2) {
    const std::string& frame = lines[i + 1];
    // rfind splits at the last displacement label, so a function name that happened to contain the
    // label would not cut the name short.
    const size_t split = frame.rfind(displacement);
    ASSERT_NE(split, std::string::npos) << frame;
    EXPECT_TRUE(IsHex(frame.substr(split + displacement.size()))) << frame;
    functions.push_back(frame.substr(function_prefix.size(), split - function_prefix.size()));
  }
  ASSERT_FALSE(functions.empty()) << report;
  // Only faults in this program are checked for the first frame; for abort the first frame is in
  // the C library.
  if (c.in_test_module) {
    // The walk starts at the faulting frame, not in the handler.
    EXPECT_NE(functions[0].find(c.function), std::string::npos) << functions[0];
  }
  bool named = false;
  // The crashing function must show up somewhere in the walk, even for abort.
  for (const std::string& f : functions) named = named || f.find(c.function) != std::string::npos;
  EXPECT_TRUE(named) << report;
  // After the frames come exactly the dash line, an empty line and the empty piece left by the
  // final CRLF.
  ASSERT_EQ(lines.size(), i + 3) << report;
  EXPECT_EQ(lines[i], dashes);
  EXPECT_EQ(lines[i + 1], "");
  EXPECT_EQ(lines[i + 2], "");
}

// NullWrite and BusError expect the same first line; only Abort faults outside the test module.
// The generator names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashReportTest,
    ::testing::Values(
        CrashCase{"NullWrite", CrashByNullWrite, SIGSEGV,
                  "错误信息：非法内存操作   异常代码 = c0000005   ", "CrashByNullWrite", true},
        CrashCase{"BusError", CrashByBusError, SIGBUS,
                  "错误信息：非法内存操作   异常代码 = c0000005   ", "CrashByBusError", true},
        CrashCase{"DivideByZero", CrashByDivideByZero, SIGFPE,
                  "错误信息：除数为0   异常代码 = c0000094   ", "CrashByDivideByZero", true},
        CrashCase{"StackOverflow", CrashByStackOverflow, SIGSEGV,
                  "错误信息：堆栈溢出   异常代码 = c00000fd   ", "CrashByRecursion", true},
        CrashCase{"StackOverflowOnThread", CrashByStackOverflowOnThread, SIGSEGV,
                  "错误信息：堆栈溢出   异常代码 = c00000fd   ", "CrashByRecursion", true},
        CrashCase{"IllegalInstruction", CrashByIllegalInstruction, SIGILL,
                  "错误信息：其它异常   异常代码 = c000001d   ", "CrashByIllegalInstruction", true},
        CrashCase{"Abort", CrashByAbort, SIGABRT, "错误信息：其它异常   异常代码 = 40000015   ",
                  "CrashByAbort", false}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

TEST(CrashReport, AppendsAfterWhatTheFileHolds) {
  TempRoot root;
  const std::string report_path = root.Sub("velddebug.txt");
  // The earlier content must survive in front, so the handler appends instead of truncating.
  WriteFile(report_path, "earlier\r\n");
  for (int round = 0; round < 2; ++round) {
    const int status = RunCrashingChild(report_path, root.path(), CrashByNullWrite);
    // The same report path is used twice, so the second report has to land after the first.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  }
  const std::string report = ReadFile(report_path);
  EXPECT_TRUE(report.starts_with("earlier\r\n" + std::string(67, '-') + "\r\n")) << report;
  const std::string banner = Gbk(":::::::::::::::::::::: 堆栈信息 :::::::::::::::::::::");
  const size_t first = report.find(banner);
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first banner finds the second report's banner.
  EXPECT_NE(report.find(banner, first + 1), std::string::npos) << "second report missing";
}

// A report that cannot be written is lost; the process still dies of its own signal and
// no file appears anywhere else.
TEST(CrashReport, UnusableReportPathLosesOnlyTheReport) {
  TempRoot root;
  const std::string fifo = root.Sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An empty path, a path whose folders do not exist, and a FIFO with no reader. If opening the
  // FIFO blocked the child, waitpid would never return.
  const std::string cases[] = {"", root.Sub("missing/dir/velddebug.txt"), fifo};
  for (const std::string& path : cases) {
    SCOPED_TRACE("report path '" + path + "'");
    const int status = RunCrashingChild(path, root.path(), CrashByNullWrite);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    entries.push_back(entry.path().filename().string());
  }
  // Only the FIFO may remain: no report file and no created folders anywhere under the root.
  EXPECT_EQ(entries, std::vector<std::string>{"fifo"});
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  // Only regular files are listed, so the directories built for long paths do not count.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

// A path is used whole or not at all: never cut down to another file's name.
TEST(CrashReport, LongPathsAreUsedWholeOrRefused) {
  TempRoot root;
  std::string dir = root.path();
  while (dir.size() < 300) dir += "/" + std::string(200, 'd');
  std::filesystem::create_directories(dir);
  const std::string report_path = dir + "/" + std::string(60, 'r') + ".txt";
  // Called in the parent only to check that a path of this length is accepted; the child sets the
  // same path again itself.
  EXPECT_EQ(SetCrashReportPath(report_path), 1);
  int status = RunCrashingChild(report_path, root.path(), CrashByNullWrite);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_NE(ReadFile(report_path).find(Gbk("错误信息：非法内存操作")), std::string::npos);
  EXPECT_EQ(FilesBelow(root.path()), std::vector<std::string>{report_path});

  // Too long: its first kMaxCrashReportPath bytes would name a file in an existing folder.
  while (dir.size() < kMaxCrashReportPath - 245) dir += "/" + std::string(200, 'd');
  std::filesystem::create_directories(dir);
  const std::string too_long = dir + "/" + std::string(255, 'r');
  ASSERT_GT(too_long.size(), kMaxCrashReportPath);
  // The folder plus its slash fits within the limit, so cutting the path at the limit would leave
  // the name of a new file in a folder that exists, which is the case this test forbids.
  ASSERT_LT(dir.size() + 1, kMaxCrashReportPath);
  // Refused outright (0), so the child crashes with no usable path and writes nowhere.
  EXPECT_EQ(SetCrashReportPath(too_long), 0);
  status = RunCrashingChild(too_long, root.path(), CrashByNullWrite);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Still just the first report: the over-long path produced no file, whether cut short or whole.
  EXPECT_EQ(FilesBelow(root.path()), std::vector<std::string>{report_path});
  // An empty path is accepted.
  EXPECT_EQ(SetCrashReportPath(""), 1);
}

// The C library adds SA_RESTORER to every action it installs; it says nothing about who
// installed the action.
bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  constexpr int kRestorer = 0x04000000;
  // Actions count as equal when the handler and the flags match with the restorer bit masked out.
  return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & ~kRestorer) == (b.sa_flags & ~kRestorer);
}

TEST(CrashHandler, SecondInstallKeepsTheFirstAndRemoveRestoresEverything) {
  const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  struct sigaction before[5] = {};
  // The actions and the alternate stack in place before installing, for comparison after removal.
  for (int i = 0; i < 5; ++i) sigaction(signals[i], nullptr, &before[i]);
  stack_t stack_before = {};
  sigaltstack(nullptr, &stack_before);

  ASSERT_EQ(InstallCrashHandler(), 1);
  struct sigaction installed[5] = {};
  for (int i = 0; i < 5; ++i) {
    sigaction(signals[i], nullptr, &installed[i]);
    // Installing must replace every one of the five actions.
    EXPECT_FALSE(SameAction(installed[i], before[i])) << "signal " << signals[i];
    // SA_SIGINFO gives the handler the fault address, and SA_ONSTACK runs it on the alternate
    // stack, which a stack overflow requires.
    EXPECT_EQ(installed[i].sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
  }
  stack_t stack_installed = {};
  sigaltstack(nullptr, &stack_installed);
  // A flags value of 0 means the alternate stack is enabled and not in use.
  EXPECT_EQ(stack_installed.ss_flags, 0);
  EXPECT_EQ(stack_installed.ss_size, kCrashStackSize);

  ASSERT_EQ(InstallCrashHandler(), 1);  // must not remember its own handler as the previous
  stack_t stack_again = {};
  sigaltstack(nullptr, &stack_again);
  // The second install reuses the same stack rather than allocating another.
  EXPECT_EQ(stack_again.ss_sp, stack_installed.ss_sp);

  RemoveCrashHandler();
  for (int i = 0; i < 5; ++i) {
    struct sigaction after = {};
    sigaction(signals[i], nullptr, &after);
    // Removal restores each signal's previous action even after two installs, which holds only if
    // the second install did not save the handler's own action as the previous one.
    EXPECT_TRUE(SameAction(after, before[i])) << "signal " << signals[i];
  }
  stack_t stack_after = {};
  sigaltstack(nullptr, &stack_after);
  EXPECT_EQ(stack_after.ss_flags, stack_before.ss_flags);
  EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
  // A second removal must not undo anything further, such as replacing the restored action with
  // the handler's.
  RemoveCrashHandler();  // a second removal changes nothing
  struct sigaction segv = {};
  sigaction(SIGSEGV, nullptr, &segv);
  EXPECT_TRUE(SameAction(segv, before[0]));
}

// --- ELF section lookup ---

constexpr char kCrashTestConstant[] = "read-only bytes for the section lookup";

TEST(FindElfSection, FindsTheSectionsOfThisProgram) {
  Dl_info info = {};
  void* extra = nullptr;
  const auto code = reinterpret_cast<uintptr_t>(&CrashByAbort);
  // RTLD_DL_LINKMAP puts this object's link_map in extra; its l_addr is the load bias.
  ASSERT_NE(dladdr1(reinterpret_cast<void*>(code), &info, &extra, RTLD_DL_LINKMAP), 0);
  // Subtracting the bias turns run-time addresses into the addresses used in the section headers
  // of the file.
  const uint64_t bias = static_cast<const link_map*>(extra)->l_addr;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t address;
    int found;
    const char* name;
  };
  // A function in this program, a read-only constant, and an address in no section at all.
  const Case cases[] = {
      {code - bias, 1, ".text"},
      {reinterpret_cast<uintptr_t>(kCrashTestConstant) - bias, 1, ".rodata"},
      {UINT64_MAX - 16, 0, ""},
  };
  for (const Case& c : cases) {
    ElfSectionHit hit = {};
    // Reads the running executable itself from /proc/self/exe.
    EXPECT_EQ(FindElfSection(fd, c.address, &hit), c.found) << c.name;
    if (c.found == 1) {
      EXPECT_STREQ(hit.name, c.name);
    }
  }
  close(fd);
}

// A small ELF file: the null section, ".text" at 0x1000 (0x100 bytes), ".tbss" overlapping
// it, and the name table.
std::string MakeElf() {
  // The name table is 24 bytes: offset 0 is the empty name, ".text" starts at 1, ".shstrtab" at 7,
  // ".tbss" at 17, plus a final zero byte.
  const std::string names = std::string("\0.text\0.shstrtab\0.tbss\0", 24);
  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 4;
  eh.e_shstrndx = 3;
  // The section table follows the 64-byte header and the 24 name bytes, at offset 88.
  eh.e_shoff = sizeof(Elf64_Ehdr) + names.size();
  Elf64_Shdr sh[4] = {};
  sh[1].sh_name = 24 - 7;  // ".tbss"
  // This NOBITS TLS section covers the same addresses as .text and comes first in the table; the
  // intact case still expects .text, so the lookup must not report it.
  sh[1].sh_type = SHT_NOBITS;
  sh[1].sh_flags = SHF_ALLOC | SHF_WRITE | SHF_TLS;
  sh[1].sh_addr = 0x1000;
  sh[1].sh_size = 0x100;
  sh[2].sh_name = 1;  // ".text"
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  sh[2].sh_addr = 0x1000;
  sh[2].sh_size = 0x100;
  sh[3].sh_name = 7;  // ".shstrtab"
  sh[3].sh_type = SHT_STRTAB;
  sh[3].sh_offset = sizeof(Elf64_Ehdr);
  sh[3].sh_size = names.size();
  // File layout: header, name table, then the four section headers.
  std::string file(reinterpret_cast<const char*>(&eh), sizeof(eh));
  file += names;
  file.append(reinterpret_cast<const char*>(sh), sizeof(sh));
  return file;
}

int FindInBytes(const std::string& bytes, uint64_t address, ElfSectionHit* hit) {
  // An in-memory file gives FindElfSection a real descriptor without touching the disk.
  const int fd = memfd_create("elf", MFD_CLOEXEC);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    // -1 matches no expected result, so a setup failure fails the assertion instead of passing.
    return -1;
  }
  const int found = FindElfSection(fd, address, hit);
  close(fd);
  return found;
}

TEST(FindElfSection, HandlesDamagedFiles) {
  const std::string good = MakeElf();
  // The section table offset, 64 + 24 = 88, as MakeElf lays it out.
  const size_t shoff = sizeof(Elf64_Ehdr) + 24;
  // Returns a copy of the file with size raw bytes overwritten at offset, leaving good unchanged.
  auto header = [](std::string f, size_t offset, const void* value, size_t size) {
    memcpy(f.data() + offset, value, size);
    return f;
  };
  const uint16_t big_index = 9;
  const uint64_t far_offset = UINT64_MAX - 8;
  const uint32_t bad_name = 500;
  const uint16_t small_entry = 32;
  struct Case {
    const char* label;
    std::string file;
    uint64_t address;
    int found;
    const char* name;
    uint64_t offset;
  };
  // Offsets are measured from .text's start: 0x1010 - 0x1000 = 0x10, and 0x10ff is the last byte
  // of the 0x100-byte section, so 0x1100 is outside it. A bad name index or name offset still
  // finds the section but gives it an empty name.
  const Case cases[] = {
      {"intact", good, 0x1010, 1, ".text", 0x10},
      {"last byte of .text", good, 0x10ff, 1, ".text", 0xff},
      {"just past .text", good, 0x1100, 0, "", 0},
      {"cut inside the header", good.substr(0, 40), 0x1010, 0, "", 0},
      {"cut inside the section table", good.substr(0, good.size() - sizeof(Elf64_Shdr) - 10),
       0x1010, 0, "", 0},
      {"not ELF",
       "\x7f"
       "ELG" +
           good.substr(4),
       0x1010, 0, "", 0},
      {"32-bit class", header(good, EI_CLASS, "\x01", 1), 0x1010, 0, "", 0},
      {"short section entries", header(good, offsetof(Elf64_Ehdr, e_shentsize), &small_entry, 2),
       0x1010, 0, "", 0},
      {"section table far away", header(good, offsetof(Elf64_Ehdr, e_shoff), &far_offset, 8),
       0x1010, 0, "", 0},
      {"name table index out of range",
       header(good, offsetof(Elf64_Ehdr, e_shstrndx), &big_index, 2), 0x1010, 1, "", 0x10},
      {"name beyond the name table",
       header(good, shoff + 2 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_name), &bad_name, 4),
       0x1010, 1, "", 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ElfSectionHit hit = {};
    // Filling the name first shows that a found section with a bad name really writes an empty
    // name rather than leaving old text.
    strcpy(hit.name, "stale");
    ASSERT_EQ(FindInBytes(c.file, c.address, &hit), c.found);
    if (c.found == 1) {
      EXPECT_STREQ(hit.name, c.name);
      EXPECT_EQ(hit.offset, c.offset);
    }
  }
}

}  // namespace
}  // namespace veld::platform
