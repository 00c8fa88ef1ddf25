#include "TavrinSCM/SharedString.h"

namespace tavrin {

const std::string& SharedString::value() const {
  if (!m_text) throw std::bad_optional_access();
  return *m_text;
}

StringPool::StringPool(std::size_t maximumTexts, std::size_t maximumBytes)
    : m_maximumTexts(maximumTexts), m_maximumBytes(maximumBytes) {}

SharedString StringPool::Intern(std::string_view text) {
  if (text.empty()) return SharedString(std::string());
  std::lock_guard guard(m_lock);
  if (auto it = m_texts.find(text); it != m_texts.end()) return SharedString(it->second);
  auto stored = std::make_shared<const std::string>(text);
  if (text.size() > kMaximumPooledLength) return SharedString(std::move(stored));
  const auto fits = [&] { return m_texts.size() < m_maximumTexts && m_bytes + text.size() <= m_maximumBytes; };
  if (!fits()) {
    if (m_missesUntilSweep > 0) {
      --m_missesUntilSweep;
      return SharedString(std::move(stored));
    }
    Sweep();
    // A sweep that leaves the pool mostly full is tried again only after as many refused new
    // texts as the pool holds, so that sweeping costs a constant per text.
    if (m_texts.size() >= m_maximumTexts / 4 * 3 || m_bytes >= m_maximumBytes / 4 * 3)
      m_missesUntilSweep = m_texts.size();
    if (!fits()) return SharedString(std::move(stored));
  }
  m_texts.emplace(std::string_view(*stored), stored);
  m_bytes += text.size();
  return SharedString(std::move(stored));
}

void StringPool::Sweep() {
  for (auto it = m_texts.begin(); it != m_texts.end();) {
    if (it->second.use_count() == 1) {
      m_bytes -= it->second->size();
      it = m_texts.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t StringPool::Size() const {
  std::lock_guard guard(m_lock);
  return m_texts.size();
}

}  // namespace tavrin
