#include "service/startup.h"

#include <signal.h>
#include <stdlib.h>

#include "channel/channel_table.h"
#include "cloud/balancer.h"
#include "cloud/cloud_id.h"
#include "cloud/serial.h"
#include "core/libc_compat.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/log_output.h"
#include "core/netio.h"
#include "core/settings.h"
#include "core/stdfds.h"
#include "core/text.h"
#include "core/thread.h"
#include "defaults.h"
#include "status/http_server.h"
#include "status/status_doc.h"

// Held for the life of the process: the settings record, the identifier, the
// serial and what every channel shares are read by the channel threads.
static ServiceSettings Settings;
static char* CloudID = nullptr;
static char Serial[20];
static ChannelShared Shared;
static StatusSaveJob StatusJob;

int ServiceMain(int argc, char** argv) {
  // An init system may start the service with standard descriptors closed;
  // the lock file and the channel sockets would then take their numbers and
  // receive the log lines. Without /dev/null start-up goes on as it can.
  (void)KeepStandardDescriptors();

  // From here on a log line that standard error (or output) cannot take at
  // once is dropped instead of waited for: a stuck log reader must not stop
  // the channels.
  PrepareLogOutputs();

  // A peer that goes away must only fail the write to it.
  signal(SIGPIPE, SIG_IGN);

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

  KDEBUG_AS("main", "Service Started\n");
  KDEBUG_AS("main", "Vendor: %s \n", Settings.vendor);

  if (Settings.sleep > 0) {
    KDEBUG_AS("main", "Sleep %i second\n", Settings.sleep);
    SleepSeconds(Settings.sleep);
  }

  if (Settings.enable_ezviz == 1) {
    if (GetUUIDEZ(Serial) != 1) {
      KLOG_AS("main", "Parse EZID error\n");
      return 1;
    }
    free(Settings.mac_string);
    Settings.mac_string = CopyText(Serial);
    Settings.enable_mac = 1;
  }

  CloudID = GetCloudID(ConfigDir, Settings.APIServer, Settings.APIPort, Settings.enable_mac,
                       Settings.mac_string, kRealPace);
  KDEBUG_AS("main", "Service recive CloudID = %s\n", CloudID);

  GetCloudServerAndPort(Settings.APIServer, Settings.APIPort, CloudID, &Settings.CloudServer,
                        &Settings.CloudPort, Settings.vendor, Settings.model, kRealPace);
  KDEBUG_AS("main", "Service recive CloudServer = %s CloudPort = %d\n", Settings.CloudServer,
            Settings.CloudPort);
  KDEBUG_AS("main",
            "Cloud param: APIServer = %s APIPort = %d CloudID = %s CloudServer = %s "
            "CloudPort = %d\n",
            Settings.APIServer, Settings.APIPort, CloudID, Settings.CloudServer,
            Settings.CloudPort);

  Shared.cloudServer = Settings.CloudServer;
  Shared.cloudPort = Settings.CloudPort;
  Shared.cloudId = CloudID;
  Shared.model = Settings.model;
  Shared.vendor = Settings.vendor;
  Shared.devKey = Settings.dev_key;
  Shared.pace = kRealPace;
  StartChannels(Settings.streams, &Shared);

  SleepSeconds(2);

  pthread_t status_thread;
  StatusJob.table = ChannelTable;
  StatusJob.channel_count = count;
  StatusJob.dir = ConfigDir;
  StatusJob.pace = kRealPace;
  if (StartThread(&status_thread, StatusSave, &StatusJob) != 0) {
    KDEBUG_AS("main", "create thread error\n");
    exit(1);
  }

  if (Settings.enable_http == 1) RunHttpServer(&Settings, ChannelTable, count);
  for (;;) SleepSeconds(50);
}
