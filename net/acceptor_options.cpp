/*
 * Prints the listener settings between braces, space-separated; a backlog of 64 without
 * reuse_address gives {backlog:64}.
 */
#include "net/acceptor_options.h"

namespace kova {
namespace net {

std::string AcceptorOptions::to_string() const {
  std::string text = "{";
  if (reuse_address) text += "reuse_address";
  if (backlog) {
    if (text.size() > 1) text += ' ';
    text += "backlog:" + std::to_string(*backlog);
  }
  text += '}';
  return text;
}

}  // namespace net
}  // namespace kova
