/*
 * Keeps, in one process-wide instance, the contract and type registrations keyed by name; every
 * read and write takes the one mutex, and a lookup returns a copy, so the caller holds nothing
 * guarded.
 */
#include "InvokeRegistry.h"

InvokeRegistry& InvokeRegistry::instance()
{
    static InvokeRegistry registry;
    return registry;
}

void InvokeRegistry::registerInterface(const QString& name, const Interface& entry)
{
    std::lock_guard lock(m_mutex);
    // A second registration under the same name replaces the first.
    m_interfaces[name] = entry;
}

std::optional<InvokeRegistry::Interface> InvokeRegistry::interface(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_interfaces.find(name);
    if (it == m_interfaces.end())
        return std::nullopt;
    return it->second;
}

void InvokeRegistry::registerType(const QString& name, const RemotableType& entry)
{
    std::lock_guard lock(m_mutex);
    m_types[name] = entry;
}

std::optional<InvokeRegistry::RemotableType> InvokeRegistry::type(const QString& name) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_types.find(name);
    if (it == m_types.end())
        return std::nullopt;
    return it->second;
}

QString InvokeRegistry::soapAction(const Interface& entry, const QString& operation)
{
    // Copied because replace works in place; for example a pattern "urn:x/%operationName%" with
    // "Ping" gives "urn:x/Ping".
    QString action = entry.soapActionPattern;
    return action.replace(QStringLiteral("%operationName%"), operation);
}
