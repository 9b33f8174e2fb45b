#pragma once

#include "ClientInterface.h"

#include <QByteArray>

#include <memory>
#include <optional>

// Reading a SOAP 1.1 reply of the staff service into its result. Every failure throws AppError
// with the text to show; a fault throws SoapFault.
namespace SoapReply {

// No record when the reply carries no result (rejected credentials).
std::unique_ptr<Staff> readStaff(const QByteArray& body);
// No value when the reply carries no result.
std::optional<bool> readBoolean(const QByteArray& body);

} // namespace SoapReply
