/*
 * Follows the finished phrases of a live call and has a local language model suggest what to say
 * next. steering_tick keeps recent phrases and offers a request; live_steering_loop, on its own
 * detached thread, takes it, builds the prompt, cleans the reply, appends a record to the file and
 * then calls the emitter. The two sides meet at SteerChannel, whose mutex guards the slot and
 * flags. Requests never queue: an offer succeeds only while the loop waits in receive. Destroying
 * the sink closes the channel, which ends the loop after a request already taken.
 */
#include "live/steering.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "live/question.h"
#include "platform/filesystem.h"
#include "platform/threads.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::live {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::live::steering"); }

// parse_steering_reply relies on the "- " lines and the NONE answer asked for here, so change them
// together. The text ends right where steering_prompt adds the transcript.
constexpr std::string_view kInstructions =
    "You are a discreet assistant helping \"You\" during a live call. Below are the last few minutes, "
    "transcribed live (expect some misheard words).\n"
    "\n"
    "Give \"You\" at most 2 suggestions they can use in the next minute:\n"
    "- If someone else just asked a question, first give a short outline of an answer.\n"
    "- Otherwise: a useful question to ask, a point to clarify, or something that was missed.\n"
    "\n"
    "RULES:\n"
    "- Each suggestion is one line starting with \"- \", at most 25 words.\n"
    "- Only use what is in the transcript; do not invent facts, names or numbers.\n"
    "- If there is nothing useful to suggest, reply with exactly: NONE\n"
    "\n"
    "TRANSCRIPT:\n";

// The end time when known, else the start. Both the window and the request's time use it.
double phrase_time(const LiveSegment& s) { return s.end.value_or(s.start); }

// Letters by the Unicode Alphabetic property, plus decimal, letter-like and other numbers.
bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_bullet_or_space(char32_t c) { return c == U'-' || c == U'*' || c == U'\u2022' || text::is_white_space(c); }
bool is_quote_or_space(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D' || text::is_white_space(c); }

// Only narrows the view, so the text behind it must outlive the result.
template <class Pred>
std::u32string_view trim_start(std::u32string_view s, Pred strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  return s;
}
template <class Pred>
std::u32string_view trim_both(std::u32string_view s, Pred strip) {
  s = trim_start(s, strip);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII capitals only, so "None" and "NONE" both match.
bool is_none(std::u32string_view s) {
  if (s.size() != 4) return false;
  constexpr std::u32string_view kNone = U"none";
  for (std::size_t i = 0; i < 4; ++i) {
    char32_t c = s[i];
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c != kNone[i]) return false;
  }
  return true;
}

// Takes its arguments by value because the detached thread can outlive whoever started it.
void run_steering_thread(std::shared_ptr<SteerChannel> channel, std::string dir_name, fs::path file,
                         std::optional<std::string> ai_model, SteerEmitter emitter, SteeringOptions options) {
  platform::set_current_thread_name("live-steering");
  // An exception leaving a thread's function would end the whole program.
  try {
    live_steering_loop(channel, std::move(dir_name), std::move(file), std::move(ai_model), std::move(emitter),
                       std::move(options));
  } catch (const std::exception& e) {
    logger()->error("Live steering stopped: {}", e.what());
  } catch (...) {
    logger()->error("Live steering stopped");
  }
  // Reached on every path above, so later offers are refused and wait_receiver_done wakes.
  channel->receiver_done();
}

}  // namespace

json::Ordered steer_record_json(const SteerRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["dir_name"] = r.dir_name;
  o["at"] = json::number_value(r.at);
  o["trigger"] = r.trigger;
  o["text"] = r.text;
  return o;
}

bool SteerChannel::offer(SteerRequest&& request) {
  std::lock_guard g(mutex_);
  // The request is moved from only when taken; a refused one stays intact with the caller.
  if (closed_ || !waiting_ || slot_) return false;
  slot_ = std::move(request);
  // Cleared here, not just in receive, so a second offer before the receiver wakes is refused.
  waiting_ = false;
  // receive and wait_receiver_done share this condition variable, so waking a single waiter could
  // pick the wrong one.
  changed_.notify_all();
  return true;
}

void SteerChannel::close() {
  std::lock_guard g(mutex_);
  // The slot is left alone: a request taken before closing is still delivered.
  closed_ = true;
  changed_.notify_all();
}

std::optional<SteerRequest> SteerChannel::receive() {
  std::unique_lock g(mutex_);
  // Set under the same lock that the wait releases, so a sender that sees it true knows the
  // receiver will pick up the request.
  waiting_ = !closed_;
  changed_.wait(g, [&] { return slot_.has_value() || closed_; });
  waiting_ = false;
  // The slot is looked at before closed_, which is why a last request survives a close.
  if (!slot_) return std::nullopt;
  auto request = std::move(slot_);
  // A moved-from optional still holds a value; without the reset the next receive would return at
  // once with an emptied request.
  slot_.reset();
  return request;
}

void SteerChannel::receiver_done() {
  std::lock_guard g(mutex_);
  done_ = true;
  waiting_ = false;
  changed_.notify_all();
}

bool SteerChannel::receiver_waiting() const {
  std::lock_guard g(mutex_);
  return waiting_;
}

// False when the limit passes first. The predicate also covers a receiver that finished before
// this call.
bool SteerChannel::wait_receiver_done(std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] { return done_; });
}

SteeringSink::~SteeringSink() {
  if (sender) sender->close();
}

// A question triggers at once; otherwise a request needs at least three finals and 40 seconds
// since the last one taken. With finals at 10, 20 and 30 s and no question, the third triggers,
// since last_at starts at minus infinity, and the next periodic request comes at 70 s or later.
void steering_tick(SteeringSink& sink, const LiveSegment& segment) {
  if (segment.kind != "final") return;
  const double now = phrase_time(segment);
  sink.window.push_back(segment);
  while (!sink.window.empty() && now - phrase_time(sink.window.front()) > kSteerWindowSeconds) {
    sink.window.pop_front();
  }
  ++sink.finals;
  // Only the other side's questions count. The flag stays set until a request is taken, so a
  // question met by a busy thread is offered again with the next final.
  if (segment.stream == "remote" && (segment.question || is_question(segment.text))) sink.question_pending = true;

  std::string trigger;
  if (sink.question_pending) {
    trigger = "question";
  } else if (sink.finals > 2 && now - sink.last_at >= kSteerPeriodSeconds) {
    trigger = "periodic";
  } else {
    return;
  }

  SteerRequest request;
  request.trigger = std::move(trigger);
  request.at = now;
  std::size_t bytes = 0;
  // Walks from newest to oldest so that the byte limit cuts off the oldest phrases. Three phrases
  // of 1500 bytes give the newest two: 3000 fits, 4500 exceeds 4000. Labels aren't counted.
  for (auto it = sink.window.rbegin(); it != sink.window.rend(); ++it) {
    // Checked again because trimming looks only at the front, and an older phrase may sit behind a
    // newer one.
    if (now - phrase_time(*it) > kSteerWindowSeconds) break;
    bytes += it->text.size();
    if (bytes > kSteerContextBytes) break;
    request.context.emplace_back(it->speaker.value_or("Remote"), it->text);
  }
  // Back to the order in which the phrases were spoken.
  std::reverse(request.context.begin(), request.context.end());

  // A busy (or ended) thread drops the request: the next final decides again.
  if (!sink.sender || !sink.sender->offer(std::move(request))) return;
  // Reset only after the request was taken; a refused offer leaves the counters as they were.
  sink.last_at = now;
  sink.finals = 0;
  sink.question_pending = false;
}

// The returned callable shares ownership of the sink, so the channel closes once the callable and
// any other owners are gone.
LiveSink steering_live_sink(std::shared_ptr<SteeringSink> sink) {
  return [sink = std::move(sink)](const LiveSegment& s) { steering_tick(*sink, s); };
}

// One "label: text" line per phrase, closed by a newline.
std::string steering_prompt(const std::vector<std::pair<std::string, std::string>>& context) {
  std::string prompt(kInstructions);
  for (std::size_t i = 0; i < context.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += context[i].first;
    prompt += ": ";
    prompt += context[i].second;
  }
  prompt += '\n';
  return prompt;
}

// Works on code points, so trimming and the length limit can't split a UTF-8 sequence.
std::optional<std::string> parse_steering_reply(std::string_view reply) {
  const std::u32string whole = text::to_u32(text::trim(reply));
  if (whole.empty()) return std::nullopt;
  // Strips everything but letters and digits from both ends, so "**None.**" also counts as no
  // suggestion.
  if (is_none(trim_both(std::u32string_view(whole), [](char32_t c) { return !is_alphanumeric(c); }))) {
    return std::nullopt;
  }

  std::u32string out;
  std::size_t taken = 0;
  std::u32string_view rest(whole);
  // Blank and "none" lines don't use up the line limit.
  while (!rest.empty() && taken < kSteerMaxLines) {
    const std::size_t lf = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, lf);
    rest = lf == std::u32string_view::npos ? std::u32string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);

    // Markers can be nested either way round, hence the second bullet pass: `- "Ask why"` and `"-
    // Ask why"` both become `Ask why`.
    line = trim_both(line, text::is_white_space);
    line = trim_start(line, is_bullet_or_space);
    line = trim_both(line, is_quote_or_space);
    line = trim_start(line, is_bullet_or_space);
    if (line.empty() || is_none(line)) continue;
    if (taken++ > 0) out += U'\n';
    out += U"- ";
    out += line;
  }
  // The limit counts the added "- " and newlines too, and may cut the last line short.
  if (out.size() > kSteerMaxChars) out.resize(kSteerMaxChars);
  if (out.empty()) return std::nullopt;
  return text::from_u32(out);
}

// Builds the whole line first and hands it over in one write.
void append_steer_record(const fs::path& file, const SteerRecord& record) {
  std::string line;
  json::append_compact(line, steer_record_json(record));
  line += '\n';
  const std::string name = text::to_valid_utf8(file.filename().native());
  auto opened = platform::open_for_appending(file);
  std::FILE* f = opened ? *opened : nullptr;
  if (!f) {
    logger()->warn("Could not append to {}: {}", name, opened.error().to_string());
    return;
  }
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // Keeps the first error: later calls may change errno, and a failed flush or close is recorded
  // only if all went well before.
  int err = ok ? 0 : errno;
  if (std::fflush(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // Runs even after a failed write, so the file is closed on every path.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) logger()->warn("Could not append to {}: {}", name, IoError::from_errno(err).to_string());
}

std::expected<std::string, std::string> SteeringGenerator::operator()(std::string_view prompt) {
  auto reply = ai::ollama_generate(client_, model_, prompt, limit_, kSteeringPurpose);
  if (!reply) return std::unexpected(reply.error().to_string());
  return std::move(*reply);
}

std::optional<std::string> steering_model_if_available(ai::OllamaClient& client,
                                                       const std::optional<std::string>& configured) {
  // Asks whether the server answers before resolving a model, so without a server the configured
  // name isn't looked up.
  if (!ai::ollama_is_available(client)) return std::nullopt;
  auto model = ai::resolve_ollama_model(client, configured);
  if (!model) return std::nullopt;
  return std::move(*model);
}

std::optional<SteeringGenerator> connect_steering_model(const std::optional<std::string>& ai_model,
                                                        const SteeringOptions& options) {
  ai::OllamaClient client(options.ollama_base_url);
  auto model = steering_model_if_available(client, ai_model);
  if (!model) return std::nullopt;
  // Logged before the model's name is moved into the generator.
  logger()->info("Live steering with local model {}", *model);
  return SteeringGenerator(std::move(client), std::move(*model), options.generate_limit);
}

void live_steering_loop(std::shared_ptr<SteerChannel> channel, std::string dir_name, fs::path file,
                        std::optional<std::string> ai_model, SteerEmitter emitter, SteeringOptions options) {
  // Done once per call: without a model the thread ends, and a server started later isn't noticed.
  auto generate = connect_steering_model(ai_model, options);
  if (!generate) {
    logger()->info("Live steering: no local model available, off for this call");
    return;
  }
  while (auto request = channel->receive()) {
    auto reply = (*generate)(steering_prompt(request->context));
    // A failed generation costs only this request; the loop goes back to waiting.
    if (!reply) {
      logger()->warn("Live steering: {}", reply.error());
      continue;
    }
    auto suggestion = parse_steering_reply(*reply);
    if (!suggestion) continue;
    const SteerRecord record{dir_name, request->at, request->trigger, std::move(*suggestion)};
    // Written before the emitter runs, so a failing emitter can't lose the suggestion.
    append_steer_record(file, record);
    try {
      // Both the pointer and the function it holds may be empty.
      if (emitter && *emitter) (*emitter)(record);
    } catch (const std::exception& e) {
      logger()->debug("live-steer not sent: {}", e.what());
    }
  }
}

std::shared_ptr<SteeringSink> start_live_steering(const fs::path& folder, std::optional<std::string> ai_model,
                                                  SteerEmitter emitter, SteeringOptions options) {
  std::string dir_name = folder.has_filename() ? text::to_valid_utf8(folder.filename().native()) : std::string();
  fs::path file = folder / kLiveSteerFile;
  auto channel = std::make_shared<SteerChannel>();
  try {
    // The channel is copied, so thread and sink each keep it alive; the rest is moved in.
    std::thread(run_steering_thread, channel, std::move(dir_name), std::move(file), std::move(ai_model),
                std::move(emitter), std::move(options))
        .detach();
  } catch (const std::system_error& e) {
    logger()->warn("Live steering not started: {}", IoError::from_error_code(e.code()).to_string());
    // No thread will ever do this, so it is marked done here and nobody waits for it in vain.
    channel->receiver_done();
  }
  return std::make_shared<SteeringSink>(channel);
}

}  // namespace kivo::live
