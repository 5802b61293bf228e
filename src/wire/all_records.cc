// The catalogue of record layouts.
#include "wire/all_records.h"

#include "wire/hall_records.h"
#include "wire/message_records.h"
#include "wire/service_records.h"
#include "wire/table_records.h"

namespace veld {
namespace {

// Builds one catalogue entry. The native size comes from the struct itself and the wire size from
// WireSize over the decode table. The name string is tied to the struct only by what is written
// here, and nothing checks it against the struct.
template <class Record>
constexpr RecordLayout Layout(const char* name, const FieldDesc* in, const FieldDesc* out) {
  return RecordLayout{name, in, out, sizeof(Record), WireSize(in)};
}

// One entry per record, 25 in all, with the four frame heads first. Because the array is
// constexpr, the whole table is built at compile time and has no start-up order to respect.
constexpr RecordLayout kLayouts[] = {
    Layout<TxbHead>("TxbHead", kTxbHeadIn, kTxbHeadOut),
    Layout<SslHead>("SslHead", kSslHeadIn, kSslHeadOut),
    Layout<ReqHead>("ReqHead", kReqHeadIn, kReqHeadOut),
    Layout<AnsHead>("AnsHead", kAnsHeadIn, kAnsHeadOut),
    Layout<CliLogon>("CliLogon", kCliLogonIn, kCliLogonOut),
    Layout<CliLogonAns>("CliLogonAns", kCliLogonAnsIn, kCliLogonAnsOut),
    Layout<SrvLogon>("SrvLogon", kSrvLogonIn, kSrvLogonOut),
    Layout<SrvLogonAns>("SrvLogonAns", kSrvLogonAnsIn, kSrvLogonAnsOut),
    Layout<UserRecord>("UserRecord", kUserRecordIn, kUserRecordOut),
    Layout<GroupRecord>("GroupRecord", kGroupRecordIn, kGroupRecordOut),
    Layout<UserRightRecord>("UserRightRecord", kUserRightRecordIn, kUserRightRecordOut),
    Layout<GroupRightRecord>("GroupRightRecord", kGroupRightRecordIn, kGroupRightRecordOut),
    Layout<FtpRightRecord>("FtpRightRecord", kFtpRightRecordIn, kFtpRightRecordOut),
    Layout<FileReq>("FileReq", kFileReqIn, kFileReqOut),
    Layout<TransQuery>("TransQuery", kTransQueryIn, kTransQueryOut),
    Layout<TransAnswer>("TransAnswer", kTransAnswerIn, kTransAnswerOut),
    Layout<OperatorRecord>("OperatorRecord", kOperatorRecordIn, kOperatorRecordOut),
    Layout<GroupRequestBody>("GroupRequestBody", kGroupRequestBodyIn, kGroupRequestBodyOut),
    Layout<OnlineRecord>("OnlineRecord", kOnlineRecordIn, kOnlineRecordOut),
    Layout<ServiceCatalogRecord>("ServiceCatalogRecord", kServiceCatalogRecordIn,
                                 kServiceCatalogRecordOut),
    Layout<GateInfoAnswer>("GateInfoAnswer", kGateInfoAnswerIn, kGateInfoAnswerOut),
    Layout<CertInfoAnswer>("CertInfoAnswer", kCertInfoAnswerIn, kCertInfoAnswerOut),
    Layout<PinChangeBody>("PinChangeBody", kPinChangeBodyIn, kPinChangeBodyOut),
    Layout<YYTManageBody>("YYTManageBody", kYYTManageBodyIn, kYYTManageBodyOut),
    Layout<WSYYT_REP>("WSYYT_REP", kWSYYT_REPIn, kWSYYT_REPOut),
};

}  // namespace

// The span views the static array, so it stays valid for the whole run and every call returns the
// same entries in the same order.
std::span<const RecordLayout> AllRecordLayouts() { return kLayouts; }

}  // namespace veld
