#include "StaffService.h"
// placeholder
StaffService::StaffService(const std::string&, Recorder& recorder) : m_recorder(recorder) {}
void StaffService::registerRoutes(httplib::Server&) {}
