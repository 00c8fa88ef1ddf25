// tavcli: runs one command and ends with its exit code.
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "Common/base/Sanitizers.h"
#include "Common/crypto/X509CertificateNative.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#ifdef TAVCLI_TEST_FAILPOINTS
#include "Common/files/UtilsFiles.h"
#include "Workspace/WorkspaceFailpoints.h"
#endif

namespace {

// The heap of a process that runs one command and ends. A workspace command's loading and listing
// threads fill their arenas with many small allocations, and each arena's heap would be mapped
// writable a few pages at a time (one system call each, which holds the address space's lock
// against the other threads' page faults): it starts with 2 MiB of room. Blocks up to 32 MiB (the
// digest's bytes, the tables of a large workspace) come from the heap instead of mappings of
// their own, each faulted in anew and unmapped when freed, and the heap gives back its top only
// past 64 MiB: the ceilings the allocator's own rule reaches once such a block has been freed,
// from the start. The memory goes back when the process ends. The modes that run until stopped
// keep the allocator's defaults. Called before any thread starts.
void SetHeapForOneCommand() {
  mallopt(M_TOP_PAD, 2 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// The stacks of the threads a command starts. The C library keeps the stacks of ended threads for
// the next ones, up to 40 MiB: five of the default 8 MiB, fewer than a workspace command's load
// ends, so that each further join unmapped its thread's stack (a flush of the address space's
// translations on every processor the process runs on), and a command's end joins a dozen
// threads one after the other. Stacks of 2 MiB are all kept. The deepest a command's threads go
// is the reconcile's walk of nested folders, a frame of under 1 KiB a level: a folder beneath the
// workspace opens by its whole path, which the system bounds to 4 KiB (about 2,000 levels). The
// sanitizers' frames are larger: their builds keep the default.
void SetThreadStacksForOneCommand() {
#if !TAVRIN_SANITIZED
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, std::size_t{2} << 20) == 0) pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!tavrin::TAVCLI::IsLongRunningCommand(tavrin::TAVCLI::ParsedArgs::Parse(arguments).Command.value_or(""))) {
    SetHeapForOneCommand();
    SetThreadStacksForOneCommand();
  }
  // One command, then the process ends: OpenSSL's tables need no freeing on the way out (the
  // system takes the memory back), so its clean-up at exit is not registered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Its error texts load when one is first told: most commands never tell one.
  tavrin::DeferOpenSslErrorTexts();
#ifdef TAVCLI_TEST_FAILPOINTS
  // The tests' build of the program: the workspace stops or ends at the point the environment names,
  // and the folder it names is on a full file system.
  tavrin::WorkspaceFailpoints::InstallFromEnvironment();
  tavrin::Utils::Testing::SetFullFolderFromEnvironment();
#endif
  // Before any other thread exists, so that every thread inherits the blocked signals.
  tavrin::Console::SignalWatcher watcher;
  int exitCode = 0;
  {
    tavrin::TAVCLI program;
    program.SetProcessEndsWithCommand(true);
    watcher.Start([&program](int signalNumber) { program.OnSignal(signalNumber == SIGINT, signalNumber); });
    // OpenSSL's tables, built while a command starts when it has more to start than its log-in
    // (Execute starts the thread): joined before the program ends.
    const tavrin::OpenSslWarmUpJoin openSslWarmUp;
    try {
      exitCode = program.Execute(arguments);
      exitCode = program.WaitForDetachedHost(exitCode);
    } catch (const std::exception& e) {
      // A command's failures are results; what escapes is a fault of the program itself.
      tavrin::Console::Err(std::string("Unexpected error: ") + e.what());
      exitCode = 1;
    }
    watcher.Stop();
  }
  return exitCode;
}
