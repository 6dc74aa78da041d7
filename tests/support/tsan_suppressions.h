// The ThreadSanitizer suppressions of the test programs: included once in
// each program that runs the speech library; empty in every other build.
#pragma once
#if defined(__SANITIZE_THREAD__)

// The speech library's inference runtime comes prebuilt, without the
// sanitizer. Its thread pool hands each piece of parallel work (a
// std::function it makes on one thread) to a worker through lock-free
// queues of its own atomics, and the worker frees it. TSan sees the
// allocation and the free, made in that uninstrumented code, but not the
// atomics that order them, and reports them as racing. Only stacks inside
// that pool match; none of our code runs on its threads.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:onnxruntime::concurrency::ThreadPool\n";
}

#endif
