#pragma once

#include <QString>

#include <map>
#include <mutex>
#include <optional>

// What a proxy needs to know about a contract before it can speak it: the registrations made
// once at start-up. Guards itself; registration and lookups may come from any thread.
class InvokeRegistry
{
public:
    struct Interface
    {
        QString nameSpace;
        QString encoding;
        // "%operationName%" stands for the operation's name.
        QString soapActionPattern;
        bool documentStyle = false;
    };
    struct RemotableType
    {
        QString xmlName;
        QString nameSpace;
    };

    static InvokeRegistry& instance();

    void registerInterface(const QString& name, const Interface& entry);
    std::optional<Interface> interface(const QString& name) const;
    void registerType(const QString& name, const RemotableType& entry);
    std::optional<RemotableType> type(const QString& name) const;

    static QString soapAction(const Interface& entry, const QString& operation);

private:
    mutable std::mutex m_mutex;
    std::map<QString, Interface> m_interfaces;
    std::map<QString, RemotableType> m_types;
};
