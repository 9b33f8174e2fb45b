/*
 * Loads the departments', branches' and devices' names into maps once, so a report or export looks
 * names up in memory and not in the store for each row. The lookups turn an empty code into the
 * no-department or no-branch text.
 */
#include "reports/ReportNames.h"

ReportNames::ReportNames(Store& store)
{
    for (const NamedCode& code : store.listCodes(CodeList::Departments))
        m_departments[code.code] = code.name;
    for (const NamedCode& code : store.listCodes(CodeList::Branches))
        m_branches[code.code] = code.name;
    for (const Device& device : store.listDevices())
        m_devices[device.dev] = device.name;
}

std::string ReportNames::department(const std::string& code, const std::string& recorded) const
{
    if (code.empty())
        return kNoDepartment;
    const auto found = m_departments.find(code);
    // An unknown code, or one listed with an empty name, falls back to the recorded name.
    return found == m_departments.end() || found->second.empty() ? recorded : found->second;
}

std::string ReportNames::branch(const std::string& code) const
{
    if (code.empty())
        return kNoBranch;
    const auto found = m_branches.find(code);
    // Unlike a department, an unknown branch, like an unknown device below, gets an empty name.
    return found == m_branches.end() ? std::string() : found->second;
}

std::string ReportNames::device(int32_t dev) const
{
    const auto found = m_devices.find(dev);
    return found == m_devices.end() ? std::string() : found->second;
}
