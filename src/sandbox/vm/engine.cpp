#include "sandbox/vm/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <js/ArrayBuffer.h>
#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string_view>

#include <fmt/core.h>

#include "base/check.h"
#include "base/wait.h"
#include "base/worker_pool.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox::vm {

using base::Error;

const Error kErrEngineExists =
    Error::New("sandbox engine: the interpreter can be initialised only once per process");

namespace {

// The interpreter can be initialised once per process: 0 never, 1 live, 2 shut down.
std::atomic<int> engine_state{0};

// The self-hosted code as the first context compiled it. Written once while that context
// is made (alone, under Engine::create_mu_), read by the contexts made after it, and
// kept until the interpreter is shut down, as the engine requires.
std::vector<uint8_t> self_hosted_image;

// The engine stamps the image with this and checks it on decoding. The image never
// leaves the process, so the interpreter's own version is identity enough.
bool imageBuildId(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "qov-sandbox-mozjs-102";
  return id->append(kId, sizeof kId - 1);
}

bool keepSelfHostedImage(JSContext*, JS::SelfHostedCache image) {
  self_hosted_image.assign(image.begin(), image.end());
  return true;
}

// Loop threads get a stack of their own size so the interpreter's recursion limit is
// known: scripts may use the quota, host code called from them the rest.
constexpr size_t kLoopStackBytes = size_t(16) << 20;
constexpr size_t kScriptStackQuota = size_t(12) << 20;
constexpr auto kSamplePeriod = std::chrono::milliseconds(10);
// How many recent run scripts a context keeps compiled, and the longest it keeps.
constexpr size_t kRecentScripts = 8;
constexpr size_t kRecentTextBytes = size_t(16) << 10;
// A run that leaves more than this behind is collected as soon as it ends.
constexpr size_t kIdleHeapBytes = size_t(16) << 20;

// The interpreter's background work (off-thread parsing, parts of a collection, freeing)
// runs on a small pool of ours rather than on the engine's own helper threads, one per
// core, that a sandbox running a script or two at a time does not need. The engine's
// dispatch callback carries no data, so it reaches the one pool of the process: made
// with the engine before its first context, shut down after its last.
constexpr int kHelperThreads = 2;
// The engine's own helper threads get this much; it derives their stack quota from it.
constexpr size_t kHelperStackBytes = size_t(2) << 20;
std::unique_ptr<base::WorkerPool> helper_pool;

// Called by the engine, under its helper-thread lock, whenever it has work and fewer
// than kHelperThreads tasks pending: each task runs the engine's next piece of work.
void dispatchHelperTask(JS::DispatchReason) {
  Error err = helper_pool->Submit([] { JS::RunHelperThreadTask(); });
  // The engine counts this task as pending and would wait for it forever.
  QOV_CHECK(!err, "sandbox engine: queueing background work failed: " + err.Message());
}

size_t mallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// Resident memory of the process from `statm`, an open /proc/self/statm (the kernel
// writes the file afresh for every read from its start); 0 when unreadable.
size_t residentBytes(const base::UniqueFd& statm) {
  static const size_t kPageBytes = size_t(sysconf(_SC_PAGESIZE));
  if (!statm) return 0;
  char buf[128];
  ssize_t n = ::pread(statm.Get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  return size_t(resident) * kPageBytes;
}

// The interpreter's GC heap may grow to 1.25 times the limit; the precise measurement
// ends the run before that, so it never reaches the regime where every allocation
// triggers a full collection.
uint32_t heapCap(size_t limit) {
  size_t cap = limit + limit / 4;
  return cap > UINT32_MAX ? UINT32_MAX : uint32_t(cap);
}

// The promise job queue of one context. Ours rather than the engine's built-in one so
// that draining stops as soon as the run is interrupted (an endless chain of promise
// jobs never reaches an interrupt check) and leftovers are discarded between runs.
class MicrotaskQueue final : public JS::JobQueue {
 public:
  explicit MicrotaskQueue(JSContext* cx) : queue_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    JS::JobQueueMayNotBeEmpty(cx);
    return true;
  }

  void runJobs(JSContext* cx) override { Drain(cx, nullptr); }
  bool empty() const override { return queue_.empty(); }

  // Runs jobs, oldest first, including those they queue, until none is left or `loop`
  // is interrupted.
  void Drain(JSContext* cx, const Loop* loop) {
    JS::RootedVector<JSObject*> batch(cx);
    JS::RootedObject job(cx);
    JS::RootedValue rval(cx);
    while (!queue_.empty()) {
      batch.clear();
      for (JSObject* queued : queue_.get())
        if (!batch.append(queued)) return;
      queue_.clear();
      for (JSObject* next : batch) {
        if (loop && loop->Interrupted()) return;
        job = next;
        JSAutoRealm realm(cx, job);
        // A reaction job settles its own promise; a failure that escapes it is an
        // interruption or an out-of-memory, which the run handles.
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval))
          JS_ClearPendingException(cx);
      }
    }
  }

  void Clear() { queue_.clear(); }
  void Reset() {
    queue_.clear();
    queue_.reset();
  }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    JS_ReportOutOfMemory(cx);
    return nullptr;
  }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> queue_;
};

}  // namespace

// One thread with its interpreter context, serving one run at a time.
class LoopThread {
 public:
  explicit LoopThread(Engine& engine) : engine_(engine) {}
  ~LoopThread() { Stop(); }

  // Starts the thread and waits until its context exists.
  Error Start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLoopStackBytes);
    int rc = pthread_create(&thread_, &attr, &LoopThread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Wrap(base::FromErrno(rc), "starting a sandbox loop thread");
    started_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return context_ready_; });
    return context_error_;
  }

  void Stop() {
    if (!started_) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pthread_join(thread_, nullptr);
    started_ = false;
  }

  // Hands the thread its next run; true when a global prepared for it is ready, so the
  // run's owner need not wait for the thread to make one.
  bool Assign(Loop* loop) {
    bool ready = false;
    {
      std::lock_guard lock(mu_);
      assigned_ = loop;
      ready = spareMatchesLocked(loop->options_.prepare);
    }
    cv_.notify_all();
    return ready;
  }

  // Whether the global readied for the next run suits a run with `prepare`.
  bool HasSpareFor(const std::shared_ptr<const Preparation>& prepare) {
    std::lock_guard lock(mu_);
    return spareMatchesLocked(prepare);
  }

  // Sampler thread: asks the current run to measure itself at its next interrupt
  // check; when it is the only run, resident growth beyond its limit since it started
  // ends it outright (that growth can only be its own, and part of what it holds, the
  // data of typed arrays, escapes the interpreter's measurement).
  void Sample(size_t resident, bool measure, bool alone) {
    {
      std::lock_guard lock(mu_);
      if (!current_) return;
      if (current_->options_.on_tick) current_->options_.on_tick();
      if (alone && resident > current_rss_at_start_ &&
          resident - current_rss_at_start_ > current_->options_.heap_limit_bytes) {
        current_->resident_exceeded_.store(true);
      } else if (!measure) {
        return;
      }
      current_->memory_check_due_.store(true);
    }
    // Thread-safe, and outside the lock like Loop::Interrupt: should the run end
    // meanwhile, the next run's check finds nothing due.
    JS_RequestInterruptCallback(cx_);
  }

  // The memory limit of the current run; 0 when idle.
  size_t CurrentLimit() {
    std::lock_guard lock(mu_);
    return current_ ? current_->options_.heap_limit_bytes : 0;
  }

  JSContext* cx() const { return cx_; }
  Vm* CurrentVm() const { return vm_; }

  static LoopThread& From(JSContext* cx) {
    return *static_cast<LoopThread*>(JS_GetContextPrivate(cx));
  }

  // The compiled form of a fixed text, compiled on first use; null, with the engine's
  // exception pending, when it does not compile (then nothing is kept, and the next
  // call tries again). Loop thread only. Compiled in full, so its inner functions are
  // not parsed again in every global they run in.
  JS::Stencil* FixedStencil(std::string_view text) {
    if (auto it = fixed_.find(text); it != fixed_.end()) return it->second.get();
    RefPtr<JS::Stencil> stencil = compile(text);
    if (!stencil) return nullptr;
    ++fixed_compilations_;
    return fixed_.emplace(std::string(text), std::move(stencil)).first->second.get();
  }

  size_t FixedCompilations() const { return fixed_compilations_; }

  // The compiled form of a run's script: the one this context compiled for an earlier
  // run of the same text when it is among the last few (a client that sends one script
  // again, a retry or a poll, then skips the compile, most of a small run's start), else
  // compiled now. Null, with the engine's exception pending, when it does not compile;
  // such a text, or one too long to keep, is not kept. Loop thread only.
  RefPtr<JS::Stencil> RunStencil(std::string_view text) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->first != text) continue;
      recent_.splice(recent_.begin(), recent_, it);
      return recent_.front().second;
    }
    RefPtr<JS::Stencil> stencil = compile(text);
    ++run_compilations_;
    if (!stencil || text.size() > kRecentTextBytes) return stencil;
    recent_.emplace_front(std::string(text), stencil);
    if (recent_.size() > kRecentScripts) recent_.pop_back();
    return stencil;
  }

  size_t RunCompilations() const { return run_compilations_; }

  // Interrupts the run with `err` and tells its owner, once; on the loop thread.
  static void ReportLimit(Loop& loop, const Error& err) {
    loop.Interrupt(err);
    if (loop.limit_reported_) return;
    loop.limit_reported_ = true;
    if (loop.options_.on_limit) loop.options_.on_limit(err);
  }

 private:
  static void* entry(void* self) {
    static_cast<LoopThread*>(self)->main();
    return nullptr;
  }

  // `text` compiled in full: a fixed text's inner functions are then not parsed again
  // in every global they run in, and a run's text, a function called at once, is not
  // parsed twice. Null, with the engine's exception pending, when it does not compile.
  RefPtr<JS::Stencil> compile(std::string_view text) {
    JS::CompileOptions options(cx_);
    options.setForceFullParse();
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    return JS::CompileGlobalScriptToStencil(cx_, options, source);
  }

  Error createContext() {
    cx_ = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx_) return Error::New("sandbox engine: creating an interpreter context failed");
    JS_SetNativeStackQuota(cx_, kScriptStackQuota);
    // The first context parses the self-hosted code and keeps the result; later ones
    // decode that image, a tenth of the time.
    const bool first = self_hosted_image.empty();
    if (!JS::InitSelfHostedCode(cx_, JS::SelfHostedCache(self_hosted_image),
                                first ? &keepSelfHostedImage : nullptr))
      return Error::New("sandbox engine: initialising the self-hosted code failed");
    jobs_ = std::make_unique<MicrotaskQueue>(cx_);
    JS::SetJobQueue(cx_, jobs_.get());
    JS_SetContextPrivate(cx_, this);
    JS_AddInterruptCallback(cx_, &LoopThread::interruptCallback);
    JS_SetGCCallback(cx_, &LoopThread::gcCallback, this);
    JS::SetOutOfMemoryCallback(cx_, &LoopThread::outOfMemoryCallback, this);
    return {};
  }

  void main() {
    Error err = createContext();
    {
      std::lock_guard lock(mu_);
      context_ready_ = true;
      context_error_ = err;
    }
    cv_.notify_all();
    if (!err) {
      for (;;) {
        Loop* loop = nullptr;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_ || assigned_; });
          if (stop_) break;
          loop = std::exchange(assigned_, nullptr);
        }
        // The loop may be gone as soon as its owner hears of the run's end.
        std::shared_ptr<const Preparation> prepare = loop->options_.prepare;
        serve(*loop);
        if (prepare) prepareSpare(prepare);
        engine_.release(this);
      }
    }
    spare_.reset();
    if (jobs_) jobs_->Reset();
    fixed_.clear();
    recent_.clear();
    if (cx_) JS_DestroyContext(cx_);
    jobs_.reset();
  }

  // The global the next run with `prepare` starts on, made now, while no run waits for
  // it. A global that cannot be made or prepared is not kept: the run makes its own and
  // reports the failure.
  void prepareSpare(const std::shared_ptr<const Preparation>& prepare) {
    auto vm = newGlobal(prepare.get());
    std::lock_guard lock(mu_);
    spare_ready_ = bool(vm);
    spare_ = vm ? std::move(*vm) : nullptr;
    spare_for_ = prepare;
  }

  // A fresh global, prepared with `prepare` when given.
  base::Result<std::unique_ptr<Vm>> newGlobal(const Preparation* prepare) {
    auto vm = Vm::Create(cx_);
    if (!vm || !prepare) return vm;
    vm_ = vm->get();
    Error err;
    {
      JSAutoRealm realm(cx_, (*vm)->Global());
      err = (*prepare)(**vm);
      // Promise jobs the preparation queued run now, in its own global, not in the run.
      jobs_->Drain(cx_, nullptr);
    }
    vm_ = nullptr;
    if (err) return base::Fail(err);
    return vm;
  }

  // The run's global: the one readied for its preparation, else a new one.
  base::Result<std::unique_ptr<Vm>> takeGlobal(const std::shared_ptr<const Preparation>& prepare) {
    std::unique_ptr<Vm> spare;
    bool matches = false;
    {
      std::lock_guard lock(mu_);
      spare = std::move(spare_);
      matches = spareMatchesLocked(prepare);
      spare_ready_ = false;
      spare_for_.reset();
    }
    if (spare && matches) return spare;
    spare.reset();
    return newGlobal(prepare.get());
  }

  bool spareMatchesLocked(const std::shared_ptr<const Preparation>& prepare) const {
    return spare_ready_ && prepare && spare_for_.lock() == prepare;
  }

  void serve(Loop& loop) {
    // Setting the parameter costs some 45 us, a good part of a small run's start: only
    // when it changes.
    if (uint32_t cap = heapCap(loop.options_.heap_limit_bytes); cap != heap_cap_) {
      JS_SetGCParameter(cx_, JSGC_MAX_BYTES, cap);
      heap_cap_ = cap;
    }
    const size_t resident_at_start = loop.resident_at_start_;
    auto vm = takeGlobal(loop.options_.prepare);
    if (vm) (*vm)->Attach(loop);
    {
      std::lock_guard lock(loop.mu_);
      loop.ready_ = true;
      if (!vm) loop.ready_error_ = vm.error();
      loop.cv_.notify_all();
    }
    if (vm) {
      {
        std::lock_guard lock(mu_);
        current_ = &loop;
        current_rss_at_start_ = resident_at_start;
      }
      run_ = &loop;
      vm_ = vm->get();
      {
        JSAutoRealm realm(cx_, (*vm)->Global());
        runJobs(loop, **vm);
        jobs_->Clear();
      }
      vm_ = nullptr;
      run_ = nullptr;
      measure_due_ = false;
      {
        std::lock_guard lock(mu_);
        current_ = nullptr;
      }
    }
    // Counted before the owner hears of the end, so a run it starts next waits for this
    // thread rather than making another.
    engine_.finishing();
    {
      // Notified under the lock: once the owner sees the end it may destroy the loop.
      std::lock_guard lock(loop.mu_);
      loop.finished_ = true;
      loop.cv_.notify_all();
    }
    // What follows is off the owner's path: the global goes (nothing of the run refers
    // to it now, and it refers to the loop only while a job runs), then a collection
    // and the next global. The owner, woken as the outcome was fixed, often waits for
    // this very processor, and would wait for all of that: it goes first.
    if (vm) vm->reset();
    sched_yield();
    // The run's objects are garbage now. A run that grew the process noticeably is
    // collected at once (its buffers would otherwise stay until this context next
    // needs a collection); after a small one the heap decides.
    size_t resident = engine_.residentBytes();
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > kIdleHeapBytes ||
        (resident > resident_at_start && resident - resident_at_start > kIdleHeapBytes)) {
      JS::PrepareForFullGC(cx_);
      JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
    } else {
      JS_MaybeGC(cx_);
    }
  }

  void runJobs(Loop& loop, Vm& vm) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(loop.mu_);
        loop.cv_.wait(lock, [&] { return loop.terminating_ || !loop.jobs_.empty(); });
        if (loop.terminating_) break;
        job = std::move(loop.jobs_.front());
        loop.jobs_.pop_front();
      }
      runJob(loop, vm, job);
    }
    // Jobs queued before Terminate still run once (posts are refused by now), so a host
    // call that returned before the end still settles its promise; an interrupted run
    // runs no more script.
    std::deque<Job> pending;
    {
      std::lock_guard lock(loop.mu_);
      pending.swap(loop.jobs_);
    }
    for (Job& job : pending)
      if (!loop.Interrupted()) runJob(loop, vm, job);
  }

  void runJob(Loop& loop, Vm& vm, Job& job) {
    job(vm);
    job = nullptr;
    jobs_->Drain(cx_, &loop);
    if (loop.options_.after_job) loop.options_.after_job();
  }

  static bool interruptCallback(JSContext* cx) { return From(cx).onInterrupt(); }

  bool onInterrupt() {
    if (!run_) return true;
    if (run_->Interrupted()) {
      // Keep failing: whatever script of the run is entered next stops at once.
      JS_RequestInterruptCallback(cx_);
      return false;
    }
    bool collect = run_->memory_check_due_.exchange(false);
    bool measure = std::exchange(measure_due_, false);
    if (run_->resident_exceeded_.exchange(false) ||
        ((collect || measure) && vm_ && !withinLimit(collect))) {
      limitExceeded();
      return false;
    }
    return true;
  }

  // Measures the run: every object of its zone with the buffers it owns. Objects still
  // in the nursery are not measured (a growing array can stay there for good, its
  // elements on the malloc heap), so a check asked for by the sampler collects the zone
  // first; one right after a major collection does not need to.
  bool withinLimit(bool collect) {
    if (collect) {
      collecting_ = true;
      JS::PrepareZoneForGC(cx_, JS::GetObjectZone(vm_->Global()));
      JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
      collecting_ = false;
    }
    JS::TabSizes sizes;
    if (!JS::AddSizeOfTab(cx_, vm_->Global(), &mallocSize, nullptr, &sizes)) return true;
    size_t used = sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
    return used <= run_->options_.heap_limit_bytes;
  }

  static void gcCallback(JSContext*, JSGCStatus status, JS::GCReason reason, void* self) {
    if (status == JSGC_END) static_cast<LoopThread*>(self)->afterCollection(reason);
  }

  // A collection caused by malloc'd memory (buffers of typed arrays, elements, strings)
  // says the run grew outside the interpreter's own heap, which the heap size does not
  // show; one that leaves the heap above half the limit says so for the heap itself.
  void afterCollection(JS::GCReason reason) {
    if (!run_ || collecting_) return;
    size_t heap = JS_GetGCParameter(cx_, JSGC_BYTES);
    if (reason == JS::GCReason::TOO_MUCH_MALLOC || reason == JS::GCReason::LAST_DITCH ||
        heap > run_->options_.heap_limit_bytes / 2) {
      measure_due_ = true;
      JS_RequestInterruptCallback(cx_);
    }
  }

  static void outOfMemoryCallback(JSContext*, void* self) {
    auto* thread = static_cast<LoopThread*>(self);
    if (thread->run_) thread->limitExceeded();
  }

  void limitExceeded() { ReportLimit(*run_, MemoryLimitError(run_->options_.heap_limit_bytes)); }

  Engine& engine_;
  pthread_t thread_{};
  bool started_ = false;
  JSContext* cx_ = nullptr;  // written before context_ready_, then fixed
  std::unique_ptr<MicrotaskQueue> jobs_;
  // Loop thread only: the fixed texts this context has compiled. A stencil belongs to
  // the runtime of the context that made it, so each thread keeps its own.
  std::map<std::string, RefPtr<JS::Stencil>, std::less<>> fixed_;
  size_t fixed_compilations_ = 0;
  // Loop thread only: the scripts of recent runs, most recent first (see RunStencil).
  std::list<std::pair<std::string, RefPtr<JS::Stencil>>> recent_;
  size_t run_compilations_ = 0;
  uint32_t heap_cap_ = 0;  // loop thread only: JSGC_MAX_BYTES as last set (0: never)
  // The global readied for the next run of the preparation `spare_for_` (see Assign).
  std::unique_ptr<Vm> spare_;                   // guarded by mu_; used on the loop thread only
  std::weak_ptr<const Preparation> spare_for_;  // guarded by mu_
  bool spare_ready_ = false;                    // guarded by mu_
  Loop* run_ = nullptr;                         // loop thread only
  Vm* vm_ = nullptr;                            // loop thread only
  bool measure_due_ = false;  // loop thread only: a major collection asked for a measurement
  bool collecting_ = false;   // loop thread only: inside a measurement's own collection

  std::mutex mu_;
  std::condition_variable cv_;       // with mu_
  bool context_ready_ = false;       // guarded by mu_
  Error context_error_;              // guarded by mu_
  Loop* assigned_ = nullptr;         // guarded by mu_
  Loop* current_ = nullptr;          // guarded by mu_
  size_t current_rss_at_start_ = 0;  // guarded by mu_
  bool stop_ = false;                // guarded by mu_
};

void Vm::LimitExceeded(const Error& err) {
  if (loop_) LoopThread::ReportLimit(*loop_, err);
}

Vm& Vm::From(JSContext* cx) { return *LoopThread::From(cx).CurrentVm(); }

namespace {

// Runs a copy of a compiled script in the current global. A null `stencil` is a text
// that did not compile: the engine's pending exception is the error.
Error runCopy(Vm& vm, JS::Stencil* stencil, JS::MutableHandleValue out) {
  if (!stencil) return vm.TakeError();
  JS::InstantiateOptions options;
  JS::RootedScript script(vm.cx(), JS::InstantiateGlobalStencil(vm.cx(), options, stencil));
  if (!script) return vm.TakeError();
  if (!JS_ExecuteScript(vm.cx(), script, out)) return vm.TakeError();
  return {};
}

}  // namespace

Error Vm::EvaluateFixed(std::string_view text, JS::MutableHandleValue out) {
  return runCopy(*this, LoopThread::From(cx_).FixedStencil(text), out);
}

Error Vm::Evaluate(std::string_view text, JS::MutableHandleValue out) {
  RefPtr<JS::Stencil> stencil = LoopThread::From(cx_).RunStencil(text);
  return runCopy(*this, stencil.get(), out);
}

size_t Vm::RunCompilations() const { return LoopThread::From(cx_).RunCompilations(); }

size_t Vm::FixedCompilations() const { return LoopThread::From(cx_).FixedCompilations(); }

// --- Loop ---

Loop::Loop(LoopThread& thread, LoopOptions options)
    : thread_(thread), options_(std::move(options)) {}

Loop::~Loop() { Terminate(); }

bool Loop::Post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (terminating_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

void Loop::Finish() {
  std::lock_guard lock(mu_);
  terminating_ = true;
  cv_.notify_all();
}

bool Loop::Queued() const {
  std::lock_guard lock(mu_);
  return !jobs_.empty();
}

void Loop::Terminate() {
  std::unique_lock lock(mu_);
  terminating_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return finished_; });
}

void Loop::Interrupt(Error value) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (!interrupted_.load()) {
      interrupt_value_ = std::move(value);
      interrupted_.store(true, std::memory_order_release);
    }
  }
  // Thread-safe; should the run end meanwhile, the next run's check just passes.
  JS_RequestInterruptCallback(thread_.cx());
}

Error Loop::InterruptValue() const {
  std::lock_guard lock(mu_);
  return interrupt_value_;
}

// --- Engine ---

// The interpreter is initialised by the first run, not by Create: a process whose client
// never runs a script (and every start-up) does without it.
base::Result<std::unique_ptr<Engine>> Engine::Create(const EngineOptions& options) {
  int expected = 0;
  if (!engine_state.compare_exchange_strong(expected, 1)) return base::Fail(kErrEngineExists);
  std::unique_ptr<Engine> engine(new Engine());
  // Kept open: every run reads it twice and the sampler once a period, and opening it
  // costs more than the read.
  engine->statm_.Reset(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  engine->max_threads_ = options.loop_threads < 1 ? 1 : options.loop_threads;
  return engine;
}

Engine::~Engine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  sampler_cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  for (auto& thread : threads_) thread->Stop();
  threads_.clear();
  // With every context gone the engine makes no more background work; what it queued
  // runs to its end before the interpreter goes.
  if (initialised_) {
    helper_pool->Shutdown();
    JS_ShutDown();
    helper_pool.reset();
  }
  self_hosted_image.clear();
  self_hosted_image.shrink_to_fit();
  engine_state.store(2);
}

base::Result<std::unique_ptr<Loop>> Engine::NewLoop(const base::Context& ctx, LoopOptions options) {
  LoopThread* thread = nullptr;
  bool start_one = false;
  {
    std::unique_lock lock(mu_);
    // A thread that is about to be free is worth the wait (a collection at most); a new
    // context costs more, and stays.
    if (!base::WaitOrDone(ctx, lock, cv_, [&] {
          return stopping_ || !idle_.empty() || (finishing_ == 0 && started_ < max_threads_);
        }))
      return base::Fail(ctx.Err());
    if (stopping_) return base::Fail(Error::New("sandbox engine: shutting down"));
    if (!idle_.empty()) {
      // The thread whose readied global suits this run, else the one idle the shortest.
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](LoopThread* t) { return t->HasSpareFor(options.prepare); });
      auto chosen = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
      thread = *chosen;
      idle_.erase(chosen);
    } else {
      start_one = true;
      ++started_;
    }
  }
  // Read once, as the run begins, for both who compare against its start: the run's
  // thread and the sampler.
  const size_t resident = residentBytes();
  bool first_active = false;
  {
    std::lock_guard lock(mu_);
    first_active = ++active_ == 1;
    resident_at_start_ = resident;
  }
  // Only the sampler waits for runs to begin, and only for the first of them.
  if (first_active) sampler_cv_.notify_all();
  if (start_one) {
    auto started = startThread();
    if (!started) {
      {
        std::lock_guard lock(mu_);
        --started_;
        --active_;
      }
      cv_.notify_all();
      return base::Fail(started.error());
    }
    thread = *started;
  }
  std::unique_ptr<Loop> loop(new Loop(*thread, std::move(options)));
  loop->resident_at_start_ = resident;
  // A global readied for this kind of run cannot fail any more: the run starts without
  // waiting for the thread to answer.
  if (thread->Assign(loop.get())) return loop;
  Error err;
  {
    // A handoff, not an open wait: the thread answers as soon as the global exists.
    std::unique_lock lock(loop->mu_);
    loop->cv_.wait(lock, [&] { return loop->ready_; });
    err = loop->ready_error_;
  }
  if (err) return base::Fail(err);  // the loop's destructor waits for the thread to leave
  return loop;
}

// Threads and their contexts are made when a run first needs one: a process that never
// runs a script pays for none, and the first run pays for one.
base::Result<LoopThread*> Engine::startThread() {
  // The interpreter requires the first context to be made alone; the rest decode the
  // image it left, which must exist before they start.
  std::lock_guard create(create_mu_);
  if (Error err = initialise()) return base::Fail(err);
  auto thread = std::make_unique<LoopThread>(*this);
  if (Error err = thread->Start()) return base::Fail(err);
  LoopThread* raw = thread.get();
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
  if (!sampler_.joinable()) sampler_ = std::thread([this] { sample(); });
  return raw;
}

Error Engine::initialise() {
  if (initialised_) return {};
  if (init_error_) return init_error_;
  // ArrayBuffers above 2 GiB would let one allocation overshoot the memory limit by
  // that much more.
  JS::SetLargeArrayBuffersEnabled(false);
  JS::SetProcessBuildIdOp(&imageBuildId);
  if (!JS_Init()) {
    // Once per process: a failed initialisation is not tried again.
    init_error_ = Error::New("sandbox engine: initialising the interpreter failed");
    return init_error_;
  }
  helper_pool = std::make_unique<base::WorkerPool>(
      base::WorkerPoolOptions{.max_threads = kHelperThreads, .stack_bytes = kHelperStackBytes});
  JS::SetHelperThreadTaskCallback(&dispatchHelperTask, kHelperThreads, kHelperStackBytes);
  initialised_ = true;
  return {};
}

size_t Engine::residentBytes() const { return vm::residentBytes(statm_); }

void Engine::finishing() {
  std::lock_guard lock(mu_);
  ++finishing_;
}

void Engine::release(LoopThread* thread) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(thread);
    --active_;
    --finishing_;
  }
  cv_.notify_all();
}

// Malloc'd memory of a run (array elements, string and typed-array buffers) does not
// always lead to a collection, so resident memory is sampled while runs are active;
// growth of half the smallest active limit asks every active run to measure itself.
// Waiting here is a timer, not a poll for a condition something could signal.
void Engine::sample() {
  std::unique_lock lock(mu_);
  size_t checkpoint = 0;
  bool idle = true;
  for (;;) {
    sampler_cv_.wait(lock, [&] { return stopping_ || active_ > 0; });
    if (stopping_) return;
    if (idle) {
      checkpoint = resident_at_start_;
      idle = false;
    }
    if (sampler_cv_.wait_for(lock, kSamplePeriod, [&] { return stopping_; })) return;
    if (active_ == 0) {
      idle = true;
      continue;
    }
    bool alone = active_ == 1;
    std::vector<LoopThread*> threads;
    for (auto& thread : threads_) threads.push_back(thread.get());
    lock.unlock();
    size_t now = residentBytes();
    size_t smallest = SIZE_MAX;
    for (LoopThread* thread : threads)
      if (size_t limit = thread->CurrentLimit(); limit && limit < smallest) smallest = limit;
    bool measure = false;
    if (now < checkpoint) {
      checkpoint = now;
    } else if (smallest != SIZE_MAX && now - checkpoint > smallest / 2) {
      measure = true;
      checkpoint = now;
    }
    for (LoopThread* thread : threads) thread->Sample(now, measure, alone);
    lock.lock();
  }
}

}  // namespace qov::sandbox::vm
