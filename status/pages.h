// The local web pages: the add-camera page and the streams page.
#pragma once

#include <stddef.h>

#include "status/http_job.h"

constexpr size_t kHtmlOutSize = 131328;
constexpr size_t kHtmlTableSize = 131072;
constexpr size_t kLogoSize = 256;

// The finished page and the streams page's rows. Zero-filled static storage,
// used by the HTTP server's thread alone.
extern char HtmlOut[kHtmlOutSize];
extern char HtmlTable[kHtmlTableSize];

// Builds the page for the job's table and settings (http_camera_mode 1: the
// add-camera page, else the streams page) into HtmlOut and returns it; a
// longer page is cut to kHtmlOutSize - 1 bytes. Every value is escaped for
// the place it goes into (markup, attribute or script).
char* getHtmlString(const HttpServerJob* job);

// The add-camera page's header logo into out (kLogoSize bytes): an image when
// logo_url is longer than 5 bytes, else "Cloud IP Camera " and the logo text.
// A long value is shortened so the logo stays whole markup within 255 bytes.
void BuildLogo(char* out, const char* logo_text, const char* logo_url);
