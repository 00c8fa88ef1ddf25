#!/usr/bin/env bash
# The lock annotations of Common/base/ThreadSafety.h: clang's analysis passes a class that keeps its
# locking rules and names each broken rule of the table below as an error; g++ builds the same class
# without a warning (there the annotations are empty).
# Usage: thread_safety_test.sh <source tree> <clang++> <g++>
set -uo pipefail
tree="$1"
clang="$2"
gcc="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
flags=(-std=c++20 -fsyntax-only -I"$tree" -Wall -Wextra -Werror)

# A queue that keeps every rule: members guarded by its lock, a helper that needs it held, a
# condition wait in a loop and with an annotated predicate, a lock released around a call, a shared
# lock for readers, and lock order declared.
cat >"$work/prelude.h" <<'CPP'
#include "Common/base/ThreadSafety.h"
#include <chrono>
#include <deque>
#include <map>
class Queue {
 public:
  void Push(int v) TAVRIN_EXCLUDES(lock_) {
    tavrin::MutexLock lock(lock_);
    items_.push_back(v);
    wake_.NotifyOne();
  }
  int Pop() TAVRIN_EXCLUDES(lock_) {
    tavrin::UniqueMutexLock lock(lock_);
    while (items_.empty()) wake_.Wait(lock);
    const int v = TakeLocked();
    lock.Unlock();
    Outside();
    lock.Lock();
    wake_.Wait(lock, [&]() TAVRIN_REQUIRES(lock_) { return !items_.empty() || v > 0; });
    const bool some = wake_.WaitFor(lock, std::chrono::milliseconds(1),
                                    [&]() TAVRIN_REQUIRES(lock_) { return !items_.empty(); });
    return some ? v : -v;
  }
  int Count(int key) const TAVRIN_EXCLUDES(tableLock_) {
    tavrin::ReaderMutexLock lock(tableLock_);
    auto it = table_.find(key);
    return it == table_.end() ? 0 : it->second;
  }
  void Set(int key, int v) TAVRIN_EXCLUDES(tableLock_, lock_) {
    tavrin::MutexLock outer(lock_);
    tavrin::WriterMutexLock inner(tableLock_);
    table_[key] = v;
    ++writes_;
  }
  void Outside() TAVRIN_EXCLUDES(lock_) {}
 private:
  int TakeLocked() TAVRIN_REQUIRES(lock_) {
    const int v = items_.front();
    items_.pop_front();
    return v;
  }
  tavrin::Mutex lock_ TAVRIN_ACQUIRED_BEFORE(tableLock_);
  tavrin::ConditionVariable wake_;
  std::deque<int> items_ TAVRIN_GUARDED_BY(lock_);
  mutable tavrin::SharedMutex tableLock_;
  std::map<int, int> table_ TAVRIN_GUARDED_BY(tableLock_);
  int writes_ TAVRIN_GUARDED_BY(tableLock_) = 0;
 public:
  void Broken();
};
CPP
printf '#include "prelude.h"\nint main() { Queue q; q.Push(1); q.Set(1, q.Pop()); return q.Count(1); }\n' >"$work/good.cpp"

status=0
for compiler in "$clang -Wthread-safety" "$gcc"; do
  if ! out="$($compiler "${flags[@]}" "$work/good.cpp" 2>&1)"; then
    echo "the class that keeps its locking rules fails with $compiler:" >&2
    echo "$out" >&2
    status=1
  fi
done

# Each row: the body of Queue::Broken, then the text clang's error must hold.
cases=(
  "items_.push_back(1);"
  "reading variable 'items_' requires holding mutex 'lock_'"

  "tavrin::ReaderMutexLock l(tableLock_); writes_ = 2;"
  "writing variable 'writes_' requires holding mutex 'tableLock_' exclusively"

  "TakeLocked();"
  "calling function 'TakeLocked' requires holding mutex 'lock_' exclusively"

  "tavrin::MutexLock l(lock_); Push(1);"
  "cannot call function 'Push' while mutex 'lock_' is held"

  "tavrin::MutexLock a(lock_); tavrin::MutexLock b(lock_);"
  "acquiring mutex 'lock_' that is already held"

  "lock_.Lock();"
  "mutex 'lock_' is still held at the end of function"

  "tavrin::UniqueMutexLock l(lock_); l.Unlock(); items_.clear();"
  "reading variable 'items_' requires holding mutex 'lock_'"

  "tavrin::WriterMutexLock inner(tableLock_); tavrin::MutexLock outer(lock_);"
  "mutex 'lock_' must be acquired before 'tableLock_'"

  "tavrin::UniqueMutexLock l(lock_); wake_.Wait(l, [&] { return items_.empty(); });"
  "reading variable 'items_' requires holding mutex 'lock_'"
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  body="${cases[i]}"
  expected="${cases[i + 1]}"
  printf '#include "prelude.h"\nvoid Queue::Broken() { %s }\n' "$body" >"$work/broken.cpp"
  if out="$($clang -Wthread-safety -Wthread-safety-beta "${flags[@]}" "$work/broken.cpp" 2>&1)"; then
    echo "clang accepted: $body" >&2
    status=1
  elif [[ "$out" != *"error: $expected"* ]]; then
    echo "clang refused { $body } without \"$expected\":" >&2
    echo "$out" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "the analysis passes the sound class and names each broken rule"
exit $status
