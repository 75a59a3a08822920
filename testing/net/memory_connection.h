// Test helper: two connected kova::net::Connection ends in memory, with no socket and no clock,
// for testing code that reads and writes a connection (framers, RPC channels) byte by byte.
// What one end writes the other reads. Each end follows a fault script: fail its Nth read or
// write with a chosen error, cut reads and writes into short pieces, hold its completions until
// the test releases them, or drop the link after so many bytes; either end may Close.
//
//   boost::asio::io_context io;
//   kova::AsioDispatcher dispatcher(io);
//   MemoryFaults faults;
//   faults.read_chunk = 1;                     // every ReadSome gets one byte
//   auto pair = MakeMemoryConnectionPair(dispatcher, MemoryFaults(), faults);
//   pair.client->Write(buffer, on_written);
//   pair.server->ReadSome(in, on_read);
//   DrainLoop(io);                             // runs every completion due
//
// Completions are never run inside the call that starts an operation: they are posted to the
// dispatcher (or held, see MemoryFaults::hold_completions). Errors follow the stream
// connection's: an operation on a closed end gets generic 107 (not connected) and 0 bytes; a
// failed read or write closes its end (NetworkError) before its handler runs; a read that meets
// the end of the peer's stream gets boost::asio::error::eof with the bytes read so far and
// closes its end (ByPeer); a read still waiting when its own end closes gets
// boost::asio::error::operation_aborted.
// Threads: every member may be called from any thread; both ends share one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/dispatcher.h"
#include "net/connection.h"

namespace kova {
namespace testing {

// The fault script of one end; the default is a clean, unbounded connection.
struct MemoryFaults {
  // The Nth read (Read, ReadSome and ReadUntil count alike, from 1) fails with read_error and
  // 0 bytes; 0 fails none.
  int fail_read_at = 0;
  boost::system::error_code read_error = boost::asio::error::connection_reset;
  // The Nth write of this end fails with write_error; nothing of it reaches the peer. 0: none.
  int fail_write_at = 0;
  boost::system::error_code write_error = boost::asio::error::broken_pipe;
  // A ReadSome gets at most this many bytes (0: no limit). Read and ReadUntil still fill up.
  size_t read_chunk = 0;
  // Each write reaches the peer in pieces of at most this many bytes, each seen by a ReadSome
  // on its own, as segments on a wire would be (0: one piece per write). The write completes
  // once every piece has been delivered to the peer's queue, with the whole count.
  size_t write_chunk = 0;
  // Once this end has written this many bytes in all, the link drops: the write that crosses
  // the mark delivers up to it, then fails with broken_pipe and the bytes delivered, and this
  // end closes (NetworkError); the peer reads what arrived, then end of stream. 0: never.
  size_t drop_after_bytes = 0;
  // Read, write and connect completions wait until ReleaseHeld() (or hold is switched off).
  bool hold_completions = false;
};

namespace detail {
struct MemoryLink;
}  // namespace detail

class MemoryConnection : public net::Connection, public boost::enable_shared_from_this<MemoryConnection> {
 public:
  // Made by MakeMemoryConnectionPair.
  MemoryConnection(uint32_t id, net::ConnectionSide side, std::shared_ptr<detail::MemoryLink> link);
  ~MemoryConnection() override;

  void SetOnClose(const CloseHandler& handler) override;
  boost::shared_ptr<net::StreamSocket> Socket() const override;  // always empty
  net::Endpoint LocalEndpoint() const override;   // "memory://client" or "memory://server"
  net::Endpoint RemoteEndpoint() const override;  // the other end's
  net::PeerAuthentication GetRemoteAuthentication() const override;  // always unauthenticated
  STACK_OF(X509) * GetRemoteCertChain() const override;              // always null
  boost::optional<std::string> GetRemotePemCertChain() const override;  // always none
  bool IsActive() const override;  // not closed
  net::ConnectionInfo GetInfo() const override;

  // Posts every held completion, in the order they were held; returns how many.
  size_t ReleaseHeld();
  // Switches holding on or off; switching it off releases what is held.
  void SetHoldCompletions(bool hold);
  size_t HeldCount() const;
  // Operations started on this end so far (failed ones included) and bytes it delivered.
  int Reads() const;
  int Writes() const;
  size_t BytesWritten() const;

 protected:
  // Both ends are born connected: Connect completes with success, Accept does nothing.
  void ConnectImpl(const ConnectHandler& handler) override;
  void AcceptImpl() override;
  // Closes this end with `reason` (its close callback is posted) and ends the peer's stream
  // once it has read what is queued for it. A second close does nothing.
  void CloseImpl(net::CloseReason reason) override;
  void WriteImpl(const boost::intrusive_ptr<const SharedBuffer>& buffer, cbyte_array_view region,
                 const IoHandler& handler) override;
  // One read at a time per end; a second one while the first waits fails with
  // boost::asio::error::in_progress.
  void ReadImpl(const boost::intrusive_ptr<SharedBuffer>& buffer, array_view<uint8_t> region, bool complete,
                const IoHandler& handler) override;
  void ReadUntilImpl(const std::shared_ptr<boost::asio::streambuf>& streambuf, const std::string& delimiter,
                     const IoHandler& handler) override;

 private:
  const net::ConnectionSide side_;
  const std::shared_ptr<detail::MemoryLink> link_;
};

struct MemoryConnectionPair {
  boost::shared_ptr<MemoryConnection> client;  // id 1, side Client
  boost::shared_ptr<MemoryConnection> server;  // id 2, side Server
};

// Two connected ends whose completions run on `dispatcher`, which must outlive both.
MemoryConnectionPair MakeMemoryConnectionPair(Dispatcher& dispatcher, const MemoryFaults& client = MemoryFaults(),
                                              const MemoryFaults& server = MemoryFaults());

// Runs every handler that is ready on `io` (and those they post) until none is left, then
// readies the loop for more. For tests whose dispatcher runs on the test's own loop.
size_t DrainLoop(boost::asio::io_context& io);

}  // namespace testing
}  // namespace kova
