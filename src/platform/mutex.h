/*
 * Wraps std::mutex and std::recursive_mutex as capabilities that Clang's thread-safety analysis
 * tracks. It adds a scoped lock that acquires in its constructor and releases in its destructor,
 * so the analysis can check guarded fields.
 */
#pragma once
#include "platform/thread_annotations.h"

#include <mutex>

namespace zs::platform {

// std::mutex and std::recursive_mutex as capabilities the thread-safety analysis knows.
template <class Std>
class ZS_CAPABILITY("mutex") BasicMutex {
  public:
    void lock() ZS_ACQUIRE() { m_.lock(); }
    void unlock() ZS_RELEASE() { m_.unlock(); }
    bool try_lock() ZS_TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    Std m_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex for its scope.
template <class M>
class ZS_SCOPED_CAPABILITY BasicLock {
  public:
    explicit BasicLock(M& m) ZS_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~BasicLock() ZS_RELEASE() { m_.unlock(); }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

  private:
    // Held by reference, so the mutex must outlive the lock. Copying is deleted so that exactly
    // one destructor runs the unlock.
    M& m_;
};

using MutexLock = BasicLock<Mutex>;
using RecursiveLock = BasicLock<RecursiveMutex>;

} // namespace zs::platform
