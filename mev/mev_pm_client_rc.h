// The result of every operation of the process health client. The C interface passes it as int
// and adds -1 for a NULL handle.
#pragma once

namespace kova {
namespace mev {

enum MevPmClientRc : int {
  Ok = 0,
  InvalidParam = 1,       // nothing to send (empty message) or an input rejected by validation
  AckTimeout = 2,         // an acked send got no acknowledgement within 10 s
  MessageTooLarge = 3,    // the client frame would exceed 4,194,304 bytes; nothing sent
  SendFailure = 4,        // the send failed with an errno other than EINTR and EAGAIN
  NotConnected = 5,       // the link is down; nothing sent
  AckNotMatched = 6,      // an acknowledgement matched no pending acked send
  SocketOpenFailure = 7,  // the socket cannot be created or connected
  ReceiveFailure = 9,     // an agent frame cannot be read or is given up
  WouldBlock = 10,        // the send failed with EAGAIN (the 5 s send time-out ran out)
  Interrupted = 11,       // the send failed with EINTR
  NotStarted = 12,        // the client is not started; nothing sent
};

}  // namespace mev
}  // namespace kova
