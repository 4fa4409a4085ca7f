#include "base/context.h"

namespace kelto::base {

struct Context::State {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  bool Done() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return true;
      if (deadline && Clock::now() >= *deadline) return true;
    }
    return parent && parent->Done();
  }

  // Whether the end came from a deadline rather than a cancel.
  std::optional<Code> Why() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return Code::kCancelled;
      if (deadline && Clock::now() >= *deadline) return Code::kDeadline;
    }
    if (parent) return parent->Why();
    return std::nullopt;
  }

  void Cancel() {
    std::vector<std::function<void()>> fns;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      fns.swap(callbacks);
      kids.swap(children);
    }
    for (auto& fn : fns) fn();
    for (auto& k : kids)
      if (auto s = k.lock()) s->Cancel();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}
Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithCancel() const {
  auto st = std::make_shared<State>();
  st->parent = state_;
  bool parent_cancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      // Children that are gone leave expired entries; drop them so a
      // long-lived parent does not grow without bound.
      auto& kids = state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& k) { return k.expired(); });
      kids.push_back(st);
    }
  }
  if (parent_cancelled) st->cancelled = true;
  return std::shared_ptr<Context>(new Context(st));
}

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline) const {
  auto child = WithCancel();
  child->state_->deadline = deadline;
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(Clock::now() + d);
}

void Context::Cancel() { state_->Cancel(); }
bool Context::Done() const { return state_->Done(); }

std::optional<Error> Context::Err() const {
  auto why = state_->Why();
  if (!why) return std::nullopt;
  if (*why == Code::kDeadline) return Error("context deadline exceeded", Code::kDeadline);
  return Error("context canceled", Code::kCancelled);
}

Status Context::Check() const {
  if (auto e = Err()) return base::Unexpected(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (auto s = state_; s; s = s->parent) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

void Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace kelto::base
