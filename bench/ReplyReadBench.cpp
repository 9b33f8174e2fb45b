// Reading a ClientLogin reply into a Staff record, against libxml2 parsing the same bytes alone:
// the price of the record reading on top of the parse.
#include "service/SoapReply.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <QByteArray>

namespace {

// A reply as the staff service sends it for a found staff member.
const QByteArray kReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body><ClientLoginResponse xmlns=\"http://tempuri.org/\"><ClientLoginResult><id>1</id>"
    "<st_vCode>1001</st_vCode><st_vName>张三</st_vName><st_vPassword /><st_vSex>男</st_vSex>"
    "<st_vPhone>13800000000</st_vPhone><st_vPhotoUrl>http://127.0.0.1:60002/photos/1001.jpg</st_vPhotoUrl>"
    "<st_vInfo>柜员</st_vInfo><st_iStarLevel>5</st_iStarLevel><st_vOrgCode>0001</st_vOrgCode>"
    "<st_vDeptCode>D01</st_vDeptCode><st_iJobType>1</st_iJobType><st_iSysRole>0</st_iSysRole>"
    "<st_dAddTime>2019-04-01T08:30:00+08:00</st_dAddTime><sDeptName>营业部</sDeptName><sJobType>柜员</sJobType>"
    "</ClientLoginResult></ClientLoginResponse></soap:Body></soap:Envelope>";

void ReadStaff(benchmark::State& state)
{
    for (auto _ : state) {
        auto staff = SoapReply::readStaff(kReply);
        benchmark::DoNotOptimize(staff);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kReply.size());
}
BENCHMARK(ReadStaff);

// The same options as the reader's own parse, so that only the reading on top differs.
void ParseAlone(benchmark::State& state)
{
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(kReply.constData(), int(kReply.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kReply.size());
}
BENCHMARK(ParseAlone);

} // namespace

BENCHMARK_MAIN();
