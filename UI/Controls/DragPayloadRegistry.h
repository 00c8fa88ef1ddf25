#pragma once
// DragPayloadRegistry: where the views keep the payload of a drag that runs in this process. The
// drag data carries only a key (a new GUID in its 32-digit form); the payload stays here from the
// start of its drag to its end, so a key from another process, or one whose drag has ended, finds
// nothing. One registry per payload type, for the whole process.
//
// Thread contract: any thread (every access takes the registry's lock, for that one access).
#include <QString>
#include <QUuid>

#include <map>
#include <memory>
#include <mutex>

namespace tavrin {

template <class Payload>
class DragPayloadRegistry {
 public:
  // Stores the payload under a new key and returns the key.
  static QString Register(std::shared_ptr<Payload> payload) {
    const QString key = QUuid::createUuid().toString(QUuid::Id128);
    State& state = Instance();
    std::lock_guard guard(state.lock);
    state.entries[key] = std::move(payload);
    return key;
  }
  static void Unregister(const QString& key) {
    State& state = Instance();
    std::lock_guard guard(state.lock);
    state.entries.erase(key);
  }
  // The payload of the key; null for a key that is not registered.
  static std::shared_ptr<Payload> Find(const QString& key) {
    State& state = Instance();
    std::lock_guard guard(state.lock);
    auto it = state.entries.find(key);
    return it == state.entries.end() ? nullptr : it->second;
  }

 private:
  struct State {
    std::mutex lock;
    std::map<QString, std::shared_ptr<Payload>> entries;
  };
  static State& Instance() {
    static State state;
    return state;
  }
};

}  // namespace tavrin
