#include "service/startup.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/channel_table.h"
#include "cloud/balancer.h"
#include "cloud/cloud_id.h"
#include "cloud/serial.h"
#include "core/file_io.h"
#include "core/libc_compat.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/log_output.h"
#include "core/netio.h"
#include "core/options.h"
#include "core/retry.h"
#include "core/stdfds.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/usage.h"
#include "defaults.h"
#include "service/relay_owner.h"
#include "status/http_server.h"
#include "status/status_doc.h"

// Held for the life of the process: the operator's options (read once at
// start-up, then only read) and what start-up settles from them before the
// first thread starts. Each part is then given the narrow record of what it
// reads, and the channel table with its count.
static ServiceOptions Options;
static char Serial[20];
static ChannelInfo* ChannelTable = nullptr;
static int count = 0;
// What every channel shares; its relay address is published by start-up and
// then only by its owner, Owner, when the channels go back to the balancer.
static ChannelShared Shared;
static RelayOwner Owner;

// What start-up settles: the identifier, and the relay server and port the
// balancer names (the build's until it answers).
struct Settled {
  char* CloudID;
  char* CloudServer;
  int CloudPort;
};

// Settles the identifier (with enable_ezviz=1 the camera serial stands as the
// hardware identifier), then the relay server and port the balancer names.
// Returns 0, or 1 when start-up must end (what failed has said so).
static int Settle(const ServiceOptions& o, Settled* s) {
  char* mac_string = o.mac_string;
  int enable_mac = o.enable_mac;
  if (o.enable_ezviz == 1) {
    int found = GetUUIDEZ(Serial);
    if (found < 0) return 1;  // the command could not be started (logged)
    if (found != 1) {
      KLOG_AS("main", "Parse EZID error\n");
      return 1;
    }
    mac_string = Serial;
    enable_mac = 1;
  }

  // The balancer's retries draw from the hardware address (when there is one),
  // the channels' from the identifier too.
  SeedRetries(mac_string);
  s->CloudID = GetCloudID(o.ConfigDir, KORVO_DEFAULT_API_SERVER, KORVO_DEFAULT_API_PORT,
                          enable_mac, mac_string, kRealPace);
  if (s->CloudID == nullptr) return 1;  // no hardware address (logged)
  KDEBUG_AS("main", "Service recive CloudID = %s\n", s->CloudID);

  SeedRetries(s->CloudID);
  s->CloudServer = CopyText(KORVO_DEFAULT_CLOUD_SERVER);
  s->CloudPort = KORVO_DEFAULT_CLOUD_PORT;
  GetCloudServerAndPort(KORVO_DEFAULT_API_SERVER, KORVO_DEFAULT_API_PORT, s->CloudID,
                        &s->CloudServer, &s->CloudPort, o.vendor, o.model, kRealPace);
  KDEBUG_AS("main", "Service recive CloudServer = %s CloudPort = %d\n", s->CloudServer,
            s->CloudPort);
  KDEBUG_AS("main",
            "Cloud param: APIServer = %s APIPort = %d CloudID = %s CloudServer = %s "
            "CloudPort = %d\n",
            KORVO_DEFAULT_API_SERVER, KORVO_DEFAULT_API_PORT, s->CloudID, s->CloudServer,
            s->CloudPort);
  return 0;
}

// The signals as the service needs them, whatever the starter left: a peer
// that goes away must only fail the write to it (SIGPIPE ignored); SIGTERM,
// the signal init systems and kill stop a service with, ends it even when the
// starter ignored it. SIGINT and SIGHUP keep the starter's choice: ignored
// is how nohup, and a script's background job (a shell starts those with
// SIGINT ignored), ask the command to outlive the terminal and its Ctrl-C;
// otherwise they end it, as by default (a handler never survives exec). None
// of the four stays blocked: SIGPIPE unblocked as well, so the
// hardware-information command, which inherits the mask, ends when its
// reader has gone. Before any thread starts: every thread inherits the main
// thread's mask.
static void TakeSignalDispositions() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  static const int kUnblock[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  for (int sig : kUnblock) sigaddset(&set, sig);
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The identifier and status files' paths are built in 256-byte buffers and
// cut there. A cut after "dir/" leaves the file in the directory under a
// shorter name (nothing at all at 254 characters); one inside the
// directory's own name would write beside it. False then.
static bool StatePathsFit(const char* dir) { return strlen(dir) < 255; }

// The local HTTP server's job: the options it and its pages read (the list in
// status/http_job.h) and the channel table.
static HttpServerJob MakeHttpJob(const ServiceOptions& opt, const ChannelInfo* table, int n) {
  HttpServerJob job;
#define KORVO_COPY_OPTION(kind, field) job.field = opt.field;
  KORVO_HTTP_OPTIONS(KORVO_COPY_OPTION)
#undef KORVO_COPY_OPTION
  job.table = table;
  job.channel_count = n;
  return job;
}

// The configuration directory must be the service user's alone: one line
// when it is not. Nothing is refused (the integrator's layout holds); a
// directory not there yet (storage mounted later) is not judged.
static void WarnIfConfigDirShared(const char* config_dir) {
  const char* dir = config_dir[0] != '\0' ? config_dir : ".";
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* why = WhyDirectoryIsShared(st, geteuid());
  if (why == nullptr) return;
  KLOG_AS("main",
          "config_dir %s is not this user's alone (%s): another user can put a link to any "
          "file in place of cloud.id or status.cloud\n",
          dir, why);
}

int ServiceMain(int argc, char** argv) {
  // An init system may start the service with standard descriptors closed;
  // the lock file and the channel sockets would then take their numbers and
  // receive the log lines. Without /dev/null start-up goes on as it can.
  (void)KeepStandardDescriptors();

  // `korvo --help`, -h and --version answer and end here, before the lock.
  int usage = AnswerUsage(argc, argv);
  if (usage >= 0) return usage;

  // From here on a log line that standard error (or output) cannot take at
  // once is dropped instead of waited for: a stuck log reader must not stop
  // the channels.
  PrepareLogOutputs();

  TakeSignalDispositions();

  // A channel thread that starts a relay thread allocates a few bytes inside
  // pthread_create; without this, each such thread gets a malloc arena of its
  // own, reserving 64 MiB of address space on 64-bit systems (1 MiB on 32-bit)
  // per relaying channel. The service allocates little: one arena serves all.
  LimitMallocArenas();

  if (CheckProcessMutex() != 0) return 1;

  // The shared text buffers are static storage, already zero: no need to
  // touch (and so commit) their pages here.
  SetDefaultOptions(&Options);
  ReadOptions(argc, argv, &Options);
  const ServiceOptions& opt = Options;  // only read from here on
  if (!StatePathsFit(opt.ConfigDir)) {
    KLOG_AS("main", "config_dir too long (%u characters): at most 254, exit\n",
            (unsigned)strlen(opt.ConfigDir));
    return 1;
  }
  WarnIfConfigDirShared(opt.ConfigDir);
  // A status file left by an earlier run would claim its channels' states
  // until the first sample, which waits for the balancer's answers (maybe
  // for ever). Its readers want a document at all times: it is rewritten in
  // place with no channel registered; a missing one is left to the first
  // sample.
  char status_path[256];
  StatusFilePath(opt.ConfigDir, status_path, sizeof status_path);
  ClearStatusFile(status_path);

  KDEBUG_AS("main", "Service Started\n");
  KDEBUG_AS("main", "Vendor: %s \n", opt.vendor);

  if (opt.sleep > 0) {
    KDEBUG_AS("main", "Sleep %i second\n", opt.sleep);
    SleepSeconds(opt.sleep);
  }

  Settled settled;
  if (Settle(opt, &settled) != 0) return 1;

  // What every channel shares, from the options and what start-up settled.
  // Only the relay address changes later, published by Owner.
  PublishRelayAddress(&Shared, settled.CloudServer, settled.CloudPort);
  Shared.cloudId = settled.CloudID;
  Shared.model = opt.model;
  Shared.vendor = opt.vendor;
  Shared.devKey = opt.dev_key;
  Shared.pace = kRealPace;
  Owner = RelayOwner{&Shared, KORVO_DEFAULT_API_SERVER, KORVO_DEFAULT_API_PORT};
  static const RelayReask reask = {AskBalancerOnce, &Owner};
  ChannelTable = StartChannels(opt.streams, &Shared, &reask, &count);

  SleepSeconds(2);

  pthread_t status_thread;
  const StatusSaveJob status_job = {ChannelTable, count, opt.ConfigDir, kRealPace};
  if (StartThread(&status_thread, StatusSave, const_cast<StatusSaveJob*>(&status_job)) != 0) {
    // Start-up ends here: said always, not only with debug.
    KLOG_AS("main", "create thread error\n");
    exit(1);
  }

  if (opt.enable_http == 1) {
    const HttpServerJob http_job = MakeHttpJob(opt, ChannelTable, count);
    RunHttpServer(&http_job);
  }
  for (;;) SleepSeconds(50);
}
