// The service's options, one row each, in the one place an option is made:
//
//   X(text, kind, field, default, meaning)
//
//   text     the option as given, "-name=" (its value follows); an argument
//            is matched by the first row whose text occurs anywhere in it, so
//            the rows' order is the order of matching;
//   kind     Int (read as LeadingNumber reads it) or Text (double quotes
//            removed);
//   field    its field in ServiceOptions (core/options.h);
//   default  its value without the option: a number, a text, or a build
//            setting (KORVO_DEFAULT_*, a CMake cache variable; see
//            core/defaults.h.in);
//   meaning  what `korvo --help` prints (core/usage.cpp), and the README's
//            options table, which a source check
//            (tests/source/options_table_test.cpp) keeps equal to these rows.
//
// Parsing and the defaults (core/options.cpp), the record's fields and the
// help are built from these rows; see docs/architecture.md, "Where to change what".
#pragma once

#define KORVO_OPTIONS(X)                                                                       \
  X("-http_disable_add=", Int, http_disable_add, 0,                                            \
    "1: the local HTTP server answers only status requests")                                  \
  X("-enable_http=", Int, enable_http, 1, "1: run the local HTTP server; other values: none") \
  X("-enable_ezviz=", Int, enable_ezviz, 0,                                                    \
    "1: use the camera serial (from `prtHardInfo`) as the identifier")                       \
  X("-enable_debug=", Int, enable_debug, 0, "1: write debug log lines")                       \
  X("-enable_mac=", Int, enable_mac, 1,                                                        \
    "1: identifier from `mac_string` or eth0's hardware address; else from the identifier "  \
    "file")                                                                                    \
  X("-http_port=", Int, http_port, 8282, "port of the local HTTP server")                      \
  X("-sleep=", Int, sleep, 5, "seconds to pause before the identity steps")                    \
  X("-http_reg_site=", Text, http_reg_site, KORVO_DEFAULT_REG_SITE,                            \
    "registration site linked from the add-camera page")                                      \
  X("-http_add_url=", Text, http_add_url, KORVO_DEFAULT_ADD_URL,                               \
    "where the add-camera page posts")                                                        \
  X("-mac_string=", Text, mac_string, "",                                                      \
    "identifier text used instead of the hardware address")                                   \
  X("-http_camera_mode=", Int, http_camera_mode, 1,                                            \
    "1: add the camera as a whole; other values: a table of streams")                         \
  X("-model=", Text, model, "", "device model, sent to the balancer and in each registration") \
  X("-vendor=", Text, vendor, "SOLVI",                                                         \
    "vendor name, sent to the balancer and in each registration")                             \
  X("-http_logo_text=", Text, http_logo_text, "SOLVI", "name shown on the add-camera page")    \
  X("-http_logo_url=", Text, http_logo_url, "", "logo image of the add-camera page")           \
  X("-config_dir=", Text, ConfigDir, "",                                                       \
    "directory of `cloud.id` and `status.cloud` (\"\": the current directory)")               \
  X("-dev_key=", Text, dev_key, "sample_dev_code", "developer key sent in each registration")  \
  X("-streams=", Text, streams,                                                                \
    "rtsp://admin:@127.0.0.1:554/ch1/0,rtsp://admin:@127.0.0.1:554/ch1/1",                   \
    "comma-separated RTSP URLs, one channel each")
