#include "service/startup.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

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
#include "core/retry.h"
#include "core/settings.h"
#include "core/stdfds.h"
#include "core/text.h"
#include "core/thread.h"
#include "defaults.h"
#include "status/http_server.h"
#include "status/status_doc.h"

// Held for the life of the process. The settings record is completed here
// and final before the first thread starts; each part is then given the
// narrow record of what it reads, and the channel table with its count.
static ServiceSettings Settings;
static char Serial[20];
static ChannelInfo* ChannelTable = nullptr;
static int count = 0;
static ChannelShared Shared;
static StatusSaveJob StatusJob;
static HttpServerJob HttpJob;

// Completes the settings: the camera serial as the hardware identifier (with
// enable_ezviz=1), the device identifier, then the relay server and port the
// balancer names. Returns 0, or 1 when start-up must end (what failed has
// said so).
static int CompleteSettings(ServiceSettings* s) {
  if (s->enable_ezviz == 1) {
    int found = GetUUIDEZ(Serial);
    if (found < 0) return 1;  // the command could not be started (logged)
    if (found != 1) {
      KLOG_AS("main", "Parse EZID error\n");
      return 1;
    }
    free(s->mac_string);
    s->mac_string = CopyText(Serial);
    s->enable_mac = 1;
  }

  // The balancer's retries draw from the hardware address (when there is one),
  // the channels' from the identifier too.
  SeedRetries(s->mac_string);
  s->CloudID = GetCloudID(s->ConfigDir, s->APIServer, s->APIPort, s->enable_mac, s->mac_string,
                          kRealPace);
  if (s->CloudID == nullptr) return 1;  // no hardware address (logged)
  KDEBUG_AS("main", "Service recive CloudID = %s\n", s->CloudID);

  SeedRetries(s->CloudID);
  GetCloudServerAndPort(s->APIServer, s->APIPort, s->CloudID, &s->CloudServer, &s->CloudPort,
                        s->vendor, s->model, kRealPace);
  KDEBUG_AS("main", "Service recive CloudServer = %s CloudPort = %d\n", s->CloudServer,
            s->CloudPort);
  KDEBUG_AS("main",
            "Cloud param: APIServer = %s APIPort = %d CloudID = %s CloudServer = %s "
            "CloudPort = %d\n",
            s->APIServer, s->APIPort, s->CloudID, s->CloudServer, s->CloudPort);
  return 0;
}

// The channels' way back to the balancer once the relay server is unusable,
// on the first channel's thread: the identifier is kept, the relay server and
// port are asked for again. A new server text is stored for good; the
// same one again is freed.
static void AskBalancerAgain() {
  const ServiceSettings& set = Settings;
  const char* now = Shared.cloudServer.load();
  char* server = (char*)now;
  int port = Shared.cloudPort.load();
  GetCloudServerAndPort(set.APIServer, set.APIPort, set.CloudID, &server, &port, set.vendor,
                        set.model, kRealPace);
  if (server != now && strcmp(server, now) == 0) {
    free(server);
    server = (char*)now;
  }
  Shared.cloudServer.store(server);
  Shared.cloudPort.store(port);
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

int ServiceMain(int argc, char** argv) {
  // An init system may start the service with standard descriptors closed;
  // the lock file and the channel sockets would then take their numbers and
  // receive the log lines. Without /dev/null start-up goes on as it can.
  (void)KeepStandardDescriptors();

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
  SetDefaultSettings(&Settings);
  ReadOptions(argc, argv, &Settings);
  if (!StatePathsFit(Settings.ConfigDir)) {
    KLOG_AS("main", "config_dir too long (%u characters): at most 254, exit\n",
            (unsigned)strlen(Settings.ConfigDir));
    return 1;
  }
  // A status file left by an earlier run would claim its channels' states
  // until the first sample, which waits for the balancer's answers (maybe
  // for ever). Emptied, as for a table of no channels; a missing one is
  // left to the first sample.
  char status_path[256];
  StatusFilePath(Settings.ConfigDir, status_path, sizeof status_path);
  int fd = OpenStateFileForReading(status_path);
  if (fd >= 0) {
    CloseFd(&fd);
    (void)WriteStatusFile(status_path, "");
  }

  KDEBUG_AS("main", "Service Started\n");
  KDEBUG_AS("main", "Vendor: %s \n", Settings.vendor);

  if (Settings.sleep > 0) {
    KDEBUG_AS("main", "Sleep %i second\n", Settings.sleep);
    SleepSeconds(Settings.sleep);
  }

  if (CompleteSettings(&Settings) != 0) return 1;
  // Final from here on: only read.
  const ServiceSettings& set = Settings;

  Shared.cloudServer = set.CloudServer;
  Shared.cloudPort = set.CloudPort;
  Shared.cloudId = set.CloudID;
  Shared.model = set.model;
  Shared.vendor = set.vendor;
  Shared.devKey = set.dev_key;
  Shared.pace = kRealPace;
  Shared.askBalancer = AskBalancerAgain;
  ChannelTable = StartChannels(set.streams, &Shared, &count);

  SleepSeconds(2);

  pthread_t status_thread;
  StatusJob.table = ChannelTable;
  StatusJob.channel_count = count;
  StatusJob.dir = set.ConfigDir;
  StatusJob.pace = kRealPace;
  if (StartThread(&status_thread, StatusSave, &StatusJob) != 0) {
    KDEBUG_AS("main", "create thread error\n");
    exit(1);
  }

  if (set.enable_http == 1) {
    HttpJob.http_port = set.http_port;
    HttpJob.http_disable_add = set.http_disable_add;
    HttpJob.http_camera_mode = set.http_camera_mode;
    HttpJob.http_logo_text = set.http_logo_text;
    HttpJob.http_reg_site = set.http_reg_site;
    HttpJob.http_logo_url = set.http_logo_url;
    HttpJob.http_add_url = set.http_add_url;
    HttpJob.table = ChannelTable;
    HttpJob.channel_count = count;
    RunHttpServer(&HttpJob);
  }
  for (;;) SleepSeconds(50);
}
