// The provider's stall callback: every report is logged; a dispatcher blocked for 900 s or more
// gets one live core per blocked episode, kept in a small store in the node's core directory.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/filesystem/file_store.h"
#include "common/filesystem/filesystem.h"
#include "common/log.h"
#include "common/node.h"
#include "runtime/asio_kova_provider_impl.h"

namespace kova {

void AsioKovaProvider::impl::on_stall(const kova::Dispatcher& dispatcher, const std::chrono::seconds& since,
                                      const unsigned long& probe) {
  const bool internal = &dispatcher == &internal_dispatcher_;
  KOVA_CORE_LOG(log_level::kWarning)
      .put("AsioKovaProvider: (%p-%lu) %s dispatcher blocked since %ld seconds",
           static_cast<const void*>(&dispatcher), probe, internal ? "internal" : "user",
           static_cast<long>(since.count()));
  const size_t index = internal ? 0 : 1;
  if (!options_.livecore_on_block || livecore_markers_[index] == probe || since.count() < kLiveCoreBlockedSeconds) {
    return;
  }
  // This runs on the watchdog's thread, which nothing would catch for: a failure only counts as
  // a failed attempt, retried at the next report of the episode.
  try {
    kova::filesystem::FileStore::Options store_options(NodeUtil::Get().GetCoreFilePath());
    store_options.prefix = kLiveCorePrefix;
    store_options.min_free_space = kLiveCoreMinFreeSpace;
    store_options.max_size = kLiveCoreMaxSize;
    store_options.max_files = kLiveCoreMaxFiles;
    std::unique_ptr<kova::filesystem::FileSystem> fs(kova::filesystem::make_filesystem());
    kova::filesystem::FileStore store(store_options, *fs);

    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string name = std::string(kLiveCorePrefix) + std::to_string(getpid()) + "-" + std::to_string(now) +
                             (internal ? "-I" : "-U");
    std::string path;
    if (NodeUtil::Get().GenerateLiveCore(path, name)) {
      KOVA_CORE_LOG(log_level::kWarning)
          .put("AsioKovaProvider: Generated livecore %s for dispatcher %p", path.c_str(),
               static_cast<const void*>(&dispatcher));
      store.Store(path);
      livecore_markers_[index] = probe;
    } else {
      KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: Failed to generate livecore");
    }
  } catch (const std::exception& e) {
    KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: Failed to generate livecore");
    KOVA_CORE_LOG(log_level::kWarning).put("AsioKovaProvider: livecore error: %s", e.what());
  }
}

}  // namespace kova
