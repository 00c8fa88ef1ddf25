#include "TavrinSCM/SharedString.h"

namespace tavrin {

const std::string& SharedString::value() const
{
    if (!m_text) throw std::bad_optional_access();
    return *m_text;
}

SharedString StringPool::Intern(std::string_view text)
{
    if (text.empty()) return SharedString(std::string());
    std::lock_guard guard(m_lock);
    if (auto it = m_texts.find(text); it != m_texts.end()) return SharedString(it->second);
    auto stored = std::make_shared<const std::string>(text);
    m_texts.emplace(std::string_view(*stored), stored);
    return SharedString(std::move(stored));
}

std::size_t StringPool::Size() const
{
    std::lock_guard guard(m_lock);
    return m_texts.size();
}

} // namespace tavrin
