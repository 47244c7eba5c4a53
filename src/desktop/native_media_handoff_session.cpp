/*
 * Connects the page's drop and paste events to the grant broker and keeps that connection tied to
 * one document. Attaching installs a script listener per gesture; its messages go to the broker
 * for capture, and the resulting offer returns to the page as an event. The session builds this
 * attachment when `state` is asked for, shares one attempt among concurrent callers, and drops it
 * with the broker's grants when a navigation starts or the window closes. `consume` therefore
 * works once `state` has made an attachment. The copy-paste command takes another route: it reads
 * the clipboard at the key press and publishes an offer from a scheduled job.
 */
#include "desktop/native_media_handoff_session.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "desktop/native_clipboard.hpp"
#include "desktop/page_contract.hpp"

namespace tessary::desktop {

namespace {

// The state of one attachment shared with the page callbacks, which may
// still arrive after it closed.
struct AttachmentCore {
  AttachmentCore(HandoffWindow& window, NativeMediaHandoffBroker& broker, ClipboardReader clipboard_reader,
                 ModifierReader modifier_reader, std::int64_t generation)
      : window(window),
        broker(broker),
        clipboard_reader(std::move(clipboard_reader)),
        modifier_reader(std::move(modifier_reader)),
        generation(generation) {}

  // Window and broker are held by reference, so both must outlive the attachment and any callback
  // still running.
  HandoffWindow& window;
  NativeMediaHandoffBroker& broker;
  ClipboardReader clipboard_reader;
  ModifierReader modifier_reader;
  // The broker's document generation at attach time. It goes with each capture, so a gesture that
  // arrives after `discard_pending` is refused even while this attachment is still active.
  std::int64_t generation;
  std::mutex lock;
  bool active = true;

  bool is_active() {
    std::lock_guard hold(lock);
    return active;
  }
  // Asks again whether the attachment is active, because the capture before it checks files and
  // may outlast a close. The lock is released before the page call, so closing never waits for the
  // page.
  void dispatch_offer(const core::Json& offer) {
    if (!is_active()) return;
    window.call_page_function(dispatch_event_function(MEDIA_HANDOFF_EVENT),
                              {{"detail_text", event_detail_text(offer, true)}});
  }
  void on_drop(const core::Json& event) {
    if (!is_active()) return;
    try {
      dispatch_offer(broker.capture_drop_event(event, generation));
    } catch (const std::exception&) {
      // A refused gesture or a page that went away: no offer.
    }
  }
  void on_paste(const core::Json& event) {
    if (!is_active()) return;
    // An untrusted paste never reaches the native clipboard.
    const auto trusted = event.is_object() ? event.find("isTrusted") : event.end();
    // A missing `isTrusted`, a value that is not a boolean and a message that is not an object all
    // count as untrusted.
    if (trusted == event.end() || !trusted->is_boolean() || !trusted->get<bool>()) return;
    try {
      // The modifier is sampled before the clipboard is read, as close to the key press as this
      // callback gets.
      const bool override_copy = modifier_reader ? modifier_reader() : false;
      dispatch_offer(broker.capture_paste_event(event, clipboard_reader, override_copy, generation));
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

// The script runs with `args.type` and `args.handler`. It listens in the capture phase, ahead of
// handlers on the event's target, and posts names, sizes and types but no paths. A file drop
// without file objects still posts an empty list, because the URI-list type shows that files
// exist. Its final `true` is the answer attaching waits for.
std::string capture_listener_function() {
  return R"JS(const messages = window.webkit && window.webkit.messageHandlers;
const handler = messages ? messages[args.handler] : undefined;
if (!handler || typeof handler.postMessage !== "function") {
  throw new Error("Native media listener is unavailable");
}
const transferName = args.type === "drop" ? "dataTransfer" : "clipboardData";
document.addEventListener(args.type, (event) => {
  if (event.isTrusted !== true) return;
  const transfer = event[transferName];
  if (!transfer) return;
  const list = transfer.files ? Array.from(transfer.files) : [];
  const types = transfer.types ? Array.from(transfer.types) : [];
  // A pasted file list arrives as a URI list without file objects (the
  // native clipboard holds its files), and so does a drop of files in
  // WebKitGTK (the toolkit's drop holds them).
  if (list.length === 0 && !types.includes("text/uri-list")) return;
  const files = list.map((file) => ({name: file.name, size: file.size, type: file.type}));
  handler.postMessage({type: event.type, isTrusted: true, altKey: event.altKey === true,
                       [transferName]: {files: files}});
}, true);
return true;)JS";
}

// The callback is moved out under the lock and run after it, so a second or concurrent close does
// nothing and the callback may take locks of its own. Its failure is logged because this function
// must not throw.
void NativeMediaHandoffAttachment::close() noexcept {
  std::function<void()> deactivate;
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
    closed_ = true;
    deactivate = std::move(deactivate_);
  }
  try {
    if (deactivate) deactivate();
  } catch (const std::exception& error) {
    core::log_warning(std::string("Native media attachment did not close cleanly (") + error_kind_of(error) + ").");
  }
}

bool NativeMediaHandoffAttachment::closed() const {
  std::lock_guard hold(lock_);
  return closed_;
}

std::shared_ptr<NativeMediaHandoffAttachment> attach_native_media_handoff(HandoffWindow& window,
                                                                          NativeMediaHandoffBroker& broker,
                                                                          HandoffAttachOptions options) {
  auto core = std::make_shared<AttachmentCore>(
      window, broker,
      options.clipboard_reader ? std::move(options.clipboard_reader) : ClipboardReader(native_clipboard_media_paths),
      options.modifier_reader ? std::move(options.modifier_reader) : ModifierReader([platform = broker.platform()] {
        return native_managed_copy_modifier_active(platform);
      }),
      options.expected_generation.value_or(broker.document_generation()));
  // This closure holds the strong reference to the core. Once it has run and is destroyed, late
  // page messages find their weak pointer expired, unless a callback is holding the core at that
  // moment.
  auto attachment = std::make_shared<NativeMediaHandoffAttachment>([core] {
    std::lock_guard hold(core->lock);
    core->active = false;
  });
  try {
    for (const std::string_view type : {std::string_view("drop"), std::string_view("paste")}) {
      std::weak_ptr<AttachmentCore> weak = core;
      const bool drop = type == "drop";
      // Binding comes before the script because it yields the handler name the script has to post
      // to.
      const std::string handler = window.bind_page_messages(type, [weak, drop](const core::Json& message) {
        if (auto held = weak.lock()) drop ? held->on_drop(message) : held->on_paste(message);
      });
      if (handler.empty()) throw NativeMediaHandoffError("Native media listeners are not ready.");
      const core::Json ready =
          window.call_page_function(capture_listener_function(), {{"type", type}, {"handler", handler}});
      // Anything but a boolean true means that the listener was not installed, and the whole
      // attachment fails.
      if (!ready.is_boolean() || !ready.get<bool>())
        throw NativeMediaHandoffError("Native media listeners are not ready.");
    }
  } catch (const NativeMediaHandoffError&) {
    // When paste fails after drop succeeded, the drop listener is already in the page. Closing
    // makes its messages lead nowhere.
    attachment->close();
    throw;
  } catch (const std::exception&) {
    attachment->close();
    // Callers see one error type with one message; the original exception stays nested inside it.
    std::throw_with_nested(NativeMediaHandoffError("Native media listeners are not ready."));
  }
  // The page callbacks hold the core weakly; the attachment's deactivation
  // keeps it alive until the attachment closes.
  return attachment;
}

// A one-way latch: once released it stays so, and later waits return at once. The flag is set
// under the lock so that a waiter between its check and its sleep cannot miss the wake-up.
void NativeMediaHandoffSession::Signal::release() {
  {
    std::lock_guard hold(lock);
    released = true;
  }
  changed.notify_all();
}

// True when released within the time, false on timeout. The predicate absorbs spurious wake-ups.
bool NativeMediaHandoffSession::Signal::wait_for(double seconds) {
  std::unique_lock hold(lock);
  return changed.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return released; });
}

NativeMediaHandoffSession::NativeMediaHandoffSession(NativeMediaHandoffBroker& broker, HandoffAttachFunction attach,
                                                     HandoffSessionTimings timings)
    : broker_(broker), attach_(std::move(attach)), timings_(timings) {
  if (!attach_) {
    attach_ = [](HandoffWindow& window, NativeMediaHandoffBroker& broker, std::int64_t generation) {
      return attach_native_media_handoff(window, broker, {.expected_generation = generation});
    };
  }
}

// Closes the attachment but leaves the broker's grants alone. The window callbacks hold weak
// pointers, which have expired by now, so none can enter a session being destroyed.
NativeMediaHandoffSession::~NativeMediaHandoffSession() {
  std::shared_ptr<NativeMediaHandoffAttachment> attachment;
  {
    std::lock_guard hold(lock_);
    attachment = std::move(attachment_);
  }
  if (attachment) attachment->close();
}

// A session takes one window for life: `window_` is not reset on close, so a second bind throws
// even then. With `before_first_load`, `state` waits for loads to finish, which needs every
// navigation counted from the first; hence the refusal once one has begun. The session must be
// owned by a `shared_ptr`, or the weak pointer below is empty and the callbacks do nothing.
void NativeMediaHandoffSession::bind(HandoffWindow& window, bool before_first_load) {
  {
    std::lock_guard hold(lock_);
    if (window_ != nullptr) throw RuntimeError("Native media session already belongs to a window.");
    if (before_first_load && (window.navigation_has_started() || window.load_has_finished())) {
      throw RuntimeError("Native media settlement must be bound before the first load.");
    }
    window_ = &window;
    settlement_required_ = before_first_load;
  }
  std::weak_ptr<NativeMediaHandoffSession> weak = weak_from_this();
  window.on_navigation_started([weak] {
    if (auto held = weak.lock()) held->invalidate();
  });
  if (before_first_load) {
    window.on_load_finished([weak] {
      if (auto held = weak.lock()) held->settle();
    });
  }
  window.on_closed([weak] {
    if (auto held = weak.lock()) held->close();
  });
}

// Call without `lock_` held. The shared fields are swapped out under the lock, then signals,
// broker and attachment are handled outside it, since they take locks of their own.
void NativeMediaHandoffSession::invalidate_locked_out(bool closing, bool ambiguous) {
  std::shared_ptr<NativeMediaHandoffAttachment> attachment;
  std::shared_ptr<Signal> previous_settled;
  std::shared_ptr<Signal> flight;
  {
    std::lock_guard hold(lock_);
    closed_ = closing;
    // Advanced before the signals are released, so a woken `state` call compares generations and
    // answers unavailable instead of attaching to the new document.
    ++generation_;
    if (settlement_required_) {
      previous_settled = std::exchange(settled_, std::make_shared<Signal>());
      document_ambiguous_ = ambiguous;
      // Counts navigations whose load has not finished. If a second one starts before the first
      // finishes, the count is 2; the first finish makes it 1 and releases nothing, the second
      // makes it 0 and settles the current document.
      if (!closing && !ambiguous) ++pending_loads_;
    }
    attachment = std::move(attachment_);
    flight = std::move(flight_);
  }
  // Waiters on the old document find it changed.
  if (previous_settled) previous_settled->release();
  if (flight) flight->release();
  broker_.discard_pending();
  if (attachment) attachment->close();
}

void NativeMediaHandoffSession::invalidate() {
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
  }
  invalidate_locked_out(false, false);
}

void NativeMediaHandoffSession::close() {
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
  }
  invalidate_locked_out(true, false);
}

void NativeMediaHandoffSession::settle() {
  std::shared_ptr<Signal> settled;
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
    if (pending_loads_ > 0) {
      // `settled_` belongs to the latest navigation, so it is released when the last outstanding
      // load finishes, not at an earlier one.
      if (--pending_loads_ == 0) settled = settled_;
      if (!settled) return;
    }
  }
  if (settled) {
    settled->release();
    return;
  }
  // A load no navigation announced: the document's origin is unknown, so the
  // hand-off stays off until the next navigation begins.
  invalidate_locked_out(false, true);
}

// The broker's state with availability forced off. It does not take `lock_`, so `state` may call
// it while holding that lock.
core::Json NativeMediaHandoffSession::unavailable() const {
  core::Json out = broker_.state();
  out["available"] = false;
  return out;
}

// Works in three steps: wait for the document to settle, join or lead the attachment attempt, then
// confirm that the document is still the same. `lock_` is released for every wait and for the
// attach, so navigation callbacks can run meanwhile.
core::Json NativeMediaHandoffSession::state() {
  std::int64_t generation = 0;
  std::shared_ptr<Signal> settled;
  bool settlement = false;
  {
    std::lock_guard hold(lock_);
    if (closed_ || window_ == nullptr || document_ambiguous_) return unavailable();
    generation = generation_;
    settled = settled_;
    settlement = settlement_required_;
  }
  if (settlement && !settled->wait_for(timings_.document_wait_seconds)) return unavailable();

  std::shared_ptr<Signal> flight;
  bool leader = false;
  std::int64_t broker_generation = 0;
  HandoffWindow* window = nullptr;
  {
    std::lock_guard hold(lock_);
    // The document may have changed during the wait. Comparing the signal as well as the
    // generation ties the answer to the document that was waited for.
    if (closed_ || generation_ != generation || settled_ != settled || document_ambiguous_) return unavailable();
    if (attachment_) return broker_.state();
    broker_generation = broker_.document_generation();
    window = window_;
    // The first caller becomes the leader and attaches; the others wait on its signal, so the page
    // does not get duplicate listeners from parallel calls.
    if (!flight_) {
      flight_ = std::make_shared<Signal>();
      leader = true;
    }
    flight = flight_;
  }

  const auto answer = [&] {
    std::lock_guard hold(lock_);
    return !closed_ && generation_ == generation && attachment_ != nullptr;
  };
  if (!leader) {
    // A follower that times out answers unavailable without starting a second attempt.
    const double wait = settlement ? timings_.document_wait_seconds : timings_.join_wait_seconds;
    if (!flight->wait_for(wait)) return unavailable();
    return answer() ? broker_.state() : unavailable();
  }

  std::shared_ptr<NativeMediaHandoffAttachment> made;
  try {
    made = attach_(*window, broker_, broker_generation);
  } catch (const std::exception& error) {
    core::log_warning(std::string("Native media attachment is not ready (") + error_kind_of(error) + ").");
  }
  std::shared_ptr<NativeMediaHandoffAttachment> discard;
  {
    std::lock_guard hold(lock_);
    // An attachment finished after a navigation or close belongs to the old document, so it is
    // closed below instead of stored.
    if (!closed_ && generation_ == generation && made) {
      attachment_ = made;
    } else {
      discard = made;
    }
    // An invalidation may have cleared the flight and a newer call may have put its own there;
    // that one must stay.
    if (flight_ == flight) flight_.reset();
  }
  // Released after the result is stored, so followers find the attachment. After a failed attempt
  // the flight is already cleared, and the next `state` call tries again.
  flight->release();
  if (discard) discard->close();
  return answer() ? broker_.state() : unavailable();
}

// Counts this session's invalidations. It is separate from the broker's generation, which is the
// one captures are checked against.
std::int64_t NativeMediaHandoffSession::document_generation() const {
  std::lock_guard hold(lock_);
  return generation_;
}

// The broker runs without `lock_`, as a redemption may copy files. If the document or attachment
// changed meanwhile, the result is withheld, and the token is used up all the same.
core::Json NativeMediaHandoffSession::consume(const core::Json& token, const std::optional<core::Json>& pixel_data) {
  std::shared_ptr<NativeMediaHandoffAttachment> attachment;
  std::int64_t generation = 0;
  {
    std::lock_guard hold(lock_);
    if (closed_ || !attachment_) throw NativeMediaHandoffError("Native media linking is not ready. Try again.");
    attachment = attachment_;
    generation = generation_;
  }
  core::Json result = broker_.consume(token, pixel_data);
  std::lock_guard hold(lock_);
  if (closed_ || generation_ != generation || attachment_ != attachment) {
    throw NativeMediaHandoffError("The native media document changed. Try again.");
  }
  return result;
}

NativeCopyPasteCommand::NativeCopyPasteCommand(HandoffWindow& window, NativeMediaHandoffBroker& broker,
                                               CopyPasteCommandOptions options)
    : window_(window),
      broker_(broker),
      clipboard_reader_(std::move(options.clipboard_reader)),
      schedule_(std::move(options.schedule)),
      wall_milliseconds_(std::move(options.wall_milliseconds)),
      expected_generation_(options.expected_generation.value_or(broker.document_generation())) {
  if (!schedule_) {
    schedule_ = [](std::function<void()> job) {
      std::thread([job = std::move(job)] {
        // "kiv-native-media-copy", within the 15 characters a thread name holds.
        pthread_setname_np(pthread_self(), "kiv-media-copy");
        job();
      }).detach();
    };
  }
  if (!wall_milliseconds_) {
    wall_milliseconds_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// False means nothing was taken: the command is closed or the clipboard holds no files. True also
// covers a failed read and a full queue, which are reported to the page by an error event.
bool NativeCopyPasteCommand::operator()() {
  const std::int64_t pressed_at = wall_milliseconds_();
  {
    std::lock_guard hold(lock_);
    if (!active_) return false;
  }
  // The clipboard as it was at the key press.
  std::optional<std::vector<std::string>> snapshot;
  try {
    snapshot = clipboard_reader_ ? clipboard_reader_() : std::vector<std::string>();
  } catch (const std::exception&) {
    // An absent snapshot means that reading failed, unlike an empty one. It is still scheduled,
    // and `publish` turns it into the error message.
    snapshot.reset();
  }
  if (snapshot && snapshot->empty()) return false;
  {
    std::lock_guard hold(lock_);
    // Checked again because the clipboard was read outside the lock and a close may have come in
    // between.
    if (!active_) return false;
    if (pending_ >= MAX_PENDING_COPY_PUBLICATIONS) {
      // The press is dropped, and a job already pending reports it when it ends.
      overflow_ = true;
      return true;
    }
    ++pending_;
  }
  try {
    // The job keeps the command alive through a shared pointer, so the command must be owned by
    // one. `lock_` is not held here, so a schedule that runs the job at once does not deadlock.
    schedule_([self = shared_from_this(), snapshot = std::move(snapshot), pressed_at]() mutable {
      self->publish(std::move(snapshot), pressed_at);
    });
  } catch (...) {
    std::lock_guard hold(lock_);
    // No job will run to give the slot back, so it is returned here.
    --pending_;
    throw;
  }
  return true;
}

void NativeCopyPasteCommand::publish(std::optional<std::vector<std::string>> snapshot, std::int64_t pressed_at) {
  constexpr std::string_view COPY_FAILED = "Kiv could not copy the clipboard media. Try again or use Choose File.";
  bool active = false;
  {
    std::lock_guard hold(lock_);
    active = active_;
  }
  if (active) {
    try {
      if (!snapshot) {
        dispatch({{"error", COPY_FAILED}});
      } else {
        core::Json offer = broker_.capture_paths(*snapshot, "paste", true, expected_generation_);
        dispatch({{"offer", std::move(offer)}, {"issued_at_ms", pressed_at}});
      }
    } catch (const std::exception&) {
      // The failure may have come from the page call itself, so this second attempt can fail too
      // and is then given up.
      try {
        dispatch({{"error", COPY_FAILED}});
      } catch (const std::exception&) {
      }
    }
  }
  bool overflow = false;
  {
    std::lock_guard hold(lock_);
    // Reached on inactive and failed paths too, otherwise slots would leak until every press was
    // refused. Clearing the flag here makes one message stand for several refused presses: three
    // during a full queue give one, from the first job to end.
    --pending_;
    overflow = overflow_ && active_;
    overflow_ = false;
  }
  if (overflow) {
    try {
      dispatch({{"error", "Kiv is still copying clipboard media. Try the last paste again."}});
    } catch (const std::exception&) {
    }
  }
}

void NativeCopyPasteCommand::dispatch(const core::Json& detail) {
  {
    std::lock_guard hold(lock_);
    if (!active_) return;
  }
  window_.call_page_function(dispatch_event_function(MEDIA_COPY_COMMAND_EVENT),
                             {{"detail_text", event_detail_text(detail, false)}});
}

// Does not wait for jobs. Those still running find the flag cleared, send nothing more and give
// back their slots.
void NativeCopyPasteCommand::close() {
  std::lock_guard hold(lock_);
  active_ = false;
}

}  // namespace tessary::desktop
