// A socket whose sends stall, for the tests of what the HTTPS transport does
// when libcurl holds bytes it could not write: this test binary's own send()
// and recv(), which libcurl's TLS layer calls, pass every call through until
// armed.
#pragma once

namespace soap::fake {

// From the next send() on, lets `passing` calls through on the socket that
// call is on, and then fails every further one there with EAGAIN (the socket
// seems full), until StopStalling. Until the first of them has failed, a
// recv() there finds nothing (EAGAIN) either: whatever the peer sends back
// (a reply, a reset) is met only once libcurl holds the bytes that stall,
// however the threads are scheduled. Other sockets are not touched.
void StallSendsAfter(int passing);
void StopStalling();

// Whether a send on `fd` fails now as if its socket were full (counts a pass).
bool Stalls(int fd);
// Whether a recv on `fd` finds nothing yet, the stalled send still to come.
bool ReadsWait(int fd);

}  // namespace soap::fake
