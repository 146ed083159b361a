// The channel loop: one outbound connection per channel to the cloud relay
// server, registered and kept alive, handed to the relay on the cloud's start
// command, made again whenever it ends.
#pragma once

#include <stddef.h>

#include "channel/channel_table.h"

// What one receive from the cloud is, judged on its bytes as text (up to the
// first zero byte): a start command holds "RTSP" (case-sensitive, tested
// first), a keep-alive packet holds "\r\n\r\n", anything else is bad.
// Each receive is judged alone; the loop never waits for the rest of a
// message. Bytes that hold neither mark cannot be told from a bad message
// (which is dropped at once), a wait would only guess at a pause the cloud
// cannot see, and a request line sent whole already carries "RTSP": the
// headers after it reach the camera through the relay.
enum CloudMessage { kCloudStart, kCloudKeepAlive, kCloudBad };
CloudMessage ClassifyCloudMessage(const char* text);

// The REGISTER message of a channel into out (kRegisterSize bytes, terminated):
// "REGISTER={"cloudid":"<cloudId>/<n>","login":"..","password":"..",
// "uri":"/<path>","model":"..","vendor":"..","devkey":".."}" with every value
// escaped as the inside of a JSON string (backslash, '"' and control
// characters; other bytes as they are). Returns its length, or 0 when it is
// longer than 1023 bytes: a cut message is not to be sent.
enum { kRegisterSize = 1024 };
size_t FormatRegister(const ChannelInfo* ch, char* out);

// Runs the channel of one record for ever: connect, REGISTER, answer the
// cloud's keep-alive packets with "ok", relay on a start command, and start
// over. Reads the relay address once per attempt. Writes only ch->status.
// The first channel (index 0) goes back to the balancer through reask (null:
// never) once the relay server has been unusable for ten minutes: one
// question, then on with its attempts, and again ten minutes later while the
// relay server stays unusable. Never returns.
void ChLoop(ChannelInfo* ch, const RelayReask* reask);
