// native_media_handoff_session.hpp — a hand-off broker attached to one window
// across its document loads.
//
// `attach_native_media_handoff` puts capture-phase drop and paste listeners
// into the page's document. A trusted drop or paste that carries files (or a
// paste of a URI list, whose files the native clipboard holds) posts only
// {type, isTrusted, altKey, <transfer>: {files}} to its native callback, so
// no page object is ever serialised; the callback captures the gesture with
// the broker and dispatches the offer as "kiv:native-media-handoff". A
// refused gesture ends silently: the page gets no event.
//
// `NativeMediaHandoffSession` owns the attachment of one window: it attaches
// lazily, when the page first asks for the hand-off state, once per
// document; every navigation, unmatched load and the window's closing drops
// the attachment, revokes the broker's grants and advances its generation,
// and a redemption that straddled such a change is refused. A window bound
// before its first load waits (at most 20 s) for its document to settle. A
// caller joining an attachment in progress waits at most 60 s.
//
// `NativeCopyPasteCommand` turns a shortcut into a managed-copy offer of the
// clipboard's files, published on a thread of its own ("kiv-native-media-
// copy"), at most 8 at once. No key runs it on Linux; the window layer may.
//
// The session never calls the attach function, the broker or an
// attachment's `close` while holding its lock. Any thread may call any
// operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "desktop/handoff_window.hpp"
#include "desktop/native_media_handoff_broker.hpp"

namespace tessary::desktop {

inline constexpr double HANDOFF_DOCUMENT_WAIT_SECONDS = 20.0;
inline constexpr double HANDOFF_JOIN_WAIT_SECONDS = 60.0;
inline constexpr int MAX_PENDING_COPY_PUBLICATIONS = 8;

// The page script of a capture listener, a function body taking
// {type, handler} (page_contract.hpp's calling convention).
std::string capture_listener_function();

class NativeMediaHandoffAttachment {
 public:
  explicit NativeMediaHandoffAttachment(std::function<void()> deactivate) : deactivate_(std::move(deactivate)) {}
  ~NativeMediaHandoffAttachment() { close(); }
  NativeMediaHandoffAttachment(const NativeMediaHandoffAttachment&) = delete;
  NativeMediaHandoffAttachment& operator=(const NativeMediaHandoffAttachment&) = delete;

  // Final and idempotent: the page listeners stay but do nothing further.
  void close() noexcept;
  bool closed() const;

 private:
  mutable std::mutex lock_;
  std::function<void()> deactivate_;
  bool closed_ = false;
};

using ModifierReader = std::function<bool()>;

struct HandoffAttachOptions {
  // Empty: the native clipboard of this computer (native_clipboard.hpp).
  ClipboardReader clipboard_reader{};
  // Empty: `native_managed_copy_modifier_active` for the broker's platform.
  ModifierReader modifier_reader{};
  // Empty: the broker's current generation.
  std::optional<std::int64_t> expected_generation{};
};

// Raises NativeMediaHandoffError "Native media listeners are not ready." when
// a binding or the listener script fails.
std::shared_ptr<NativeMediaHandoffAttachment> attach_native_media_handoff(HandoffWindow& window,
                                                                          NativeMediaHandoffBroker& broker,
                                                                          HandoffAttachOptions options = {});

using HandoffAttachFunction = std::function<std::shared_ptr<NativeMediaHandoffAttachment>(
    HandoffWindow& window, NativeMediaHandoffBroker& broker, std::int64_t expected_generation)>;

struct HandoffSessionTimings {
  double document_wait_seconds = HANDOFF_DOCUMENT_WAIT_SECONDS;
  double join_wait_seconds = HANDOFF_JOIN_WAIT_SECONDS;
};

class NativeMediaHandoffSession : public std::enable_shared_from_this<NativeMediaHandoffSession> {
 public:
  // `attach` empty: `attach_native_media_handoff` with its defaults.
  explicit NativeMediaHandoffSession(NativeMediaHandoffBroker& broker, HandoffAttachFunction attach = {},
                                     HandoffSessionTimings timings = {});
  ~NativeMediaHandoffSession();

  // Binds the window (once). With `before_first_load`, hand-off waits for
  // each navigation's document to load. The window keeps the session's
  // subscriptions; the session must be shared (`std::make_shared`).
  void bind(HandoffWindow& window, bool before_first_load = false);
  core::Json state();
  std::int64_t document_generation() const;
  core::Json consume(const core::Json& token, const std::optional<core::Json>& pixel_data = std::nullopt);
  void invalidate();
  void close();

 private:
  struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    void release();
    bool wait_for(double seconds);
  };
  void invalidate_locked_out(bool closing, bool ambiguous);
  void settle();
  core::Json unavailable() const;

  NativeMediaHandoffBroker& broker_;
  HandoffAttachFunction attach_;
  HandoffSessionTimings timings_;

  mutable std::mutex lock_;
  HandoffWindow* window_ = nullptr;
  std::shared_ptr<NativeMediaHandoffAttachment> attachment_;
  std::shared_ptr<Signal> flight_;
  std::int64_t generation_ = 0;
  bool closed_ = false;
  bool settlement_required_ = false;
  bool document_ambiguous_ = false;
  int pending_loads_ = 0;
  std::shared_ptr<Signal> settled_ = std::make_shared<Signal>();
};

struct CopyPasteCommandOptions {
  ClipboardReader clipboard_reader{};
  // Runs a publication; empty: a detached thread named "kiv-native-media-copy".
  std::function<void(std::function<void()>)> schedule{};
  // Milliseconds since the epoch; empty: the system clock.
  std::function<std::int64_t()> wall_milliseconds{};
  std::optional<std::int64_t> expected_generation{};
};

class NativeCopyPasteCommand : public std::enable_shared_from_this<NativeCopyPasteCommand> {
 public:
  NativeCopyPasteCommand(HandoffWindow& window, NativeMediaHandoffBroker& broker, CopyPasteCommandOptions options);

  // True when the key press was taken; false when the ordinary paste should
  // run. Must be called on a shared command (`std::make_shared`).
  bool operator()();
  void close();

 private:
  void publish(std::optional<std::vector<std::string>> snapshot, std::int64_t pressed_at);
  void dispatch(const core::Json& detail);

  HandoffWindow& window_;
  NativeMediaHandoffBroker& broker_;
  ClipboardReader clipboard_reader_;
  std::function<void(std::function<void()>)> schedule_;
  std::function<std::int64_t()> wall_milliseconds_;
  std::int64_t expected_generation_;
  std::mutex lock_;
  bool active_ = true;
  int pending_ = 0;
  bool overflow_ = false;
};

}  // namespace tessary::desktop
