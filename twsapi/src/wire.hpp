#pragma once
// The TWS/Gateway socket protocol as this client speaks it (API version 176): the one table of message
// ids and field orders that the encoder, the decoder and the fake server all read, plus framing.
//
// A frame is a 4-byte big-endian length followed by that many bytes: NUL-terminated text fields, the
// first being the message id. A layout below lists the fields after the id, in wire order. Fields with
// a fixed text (the message versions the protocol still carries) are written as given.
//
//   std::string f = encode(kReqMktDepth, {{"req_id", 7}, {"num_rows", 10}, ...});  // by name
//   constexpr std::size_t kPrice = field_index(kMarketDepth, "price");              // for decoding
//
// Nothing here allocates per field when decoding: Frame splits a payload into field offsets.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "twsapi/src/error.hpp"

namespace varnel::twsapi {

inline constexpr int kApiVersion = 176;  // the one version this client negotiates

enum class FieldType : std::uint8_t { Int, Double, Text, Bool };

struct FieldSpec {
    std::string_view name;
    FieldType type = FieldType::Text;
    std::string_view fixed = {};  // written as given when not empty (message versions)
};

enum class Direction : std::uint8_t { ToServer, FromServer };

struct MessageLayout {
    int id = 0;
    Direction dir = Direction::ToServer;
    std::string_view name;
    std::span<const FieldSpec> fields;  // after the message id
};

// Index of a named field in the frame (the id is field 0). A name that is not there fails to compile
// where it is used in a constant expression.
consteval std::size_t field_index(const MessageLayout& l, std::string_view name) {
    for (std::size_t i = 0; i < l.fields.size(); ++i)
        if (l.fields[i].name == name) return i + 1;
    throw "no such field";
}

// The same at run time, for paths where a lookup costs nothing that matters; 0 when absent.
constexpr std::size_t field_at(const MessageLayout& l, std::string_view name) noexcept {
    for (std::size_t i = 0; i < l.fields.size(); ++i)
        if (l.fields[i].name == name) return i + 1;
    return 0;
}

namespace detail {
template <std::size_t... N>
constexpr auto join(const std::array<FieldSpec, N>&... parts) {
    std::array<FieldSpec, (N + ...)> out{};
    std::size_t i = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(i)), i += parts.size()), ...);
    return out;
}
constexpr FieldSpec I(std::string_view n) { return {n, FieldType::Int, {}}; }
constexpr FieldSpec D(std::string_view n) { return {n, FieldType::Double, {}}; }
constexpr FieldSpec T(std::string_view n) { return {n, FieldType::Text, {}}; }
constexpr FieldSpec B(std::string_view n) { return {n, FieldType::Bool, {}}; }
constexpr FieldSpec V(std::string_view version) { return {"version", FieldType::Int, version}; }
// A field that this client always sends with the same value (the order record's defaults).
constexpr FieldSpec F(std::string_view n, FieldType t, std::string_view value) { return {n, t, value}; }
}  // namespace detail

// The contract as requests carry it.
inline constexpr std::array kContractFields{
    detail::I("con_id"),     detail::T("symbol"),           detail::T("sec_type"),
    detail::T("last_trade_date"), detail::D("strike"),      detail::T("right"),
    detail::T("multiplier"), detail::T("exchange"),         detail::T("primary_exchange"),
    detail::T("currency"),   detail::T("local_symbol"),     detail::T("trading_class"),
};

// ---- ids ----
namespace msg {
// to the server
inline constexpr int kReqMktData = 1, kCancelMktData = 2, kPlaceOrder = 3, kCancelOrder = 4, kReqIds = 8, kReqContractData = 9,
                     kReqMktDepth = 10, kCancelMktDepth = 11, kReqAllOpenOrders = 16, kReqManagedAccts = 17,
                     kReqPositions = 61, kReqAccountSummary = 62, kCancelAccountSummary = 63,
                     kCancelPositions = 64, kStartApi = 71, kReqMatchingSymbols = 81, kReqPnl = 92,
                     kCancelPnl = 93, kReqTickByTick = 97, kCancelTickByTick = 98;
// from the server
inline constexpr int kTickPrice = 1, kTickSize = 2, kOrderStatus = 3, kErrMsg = 4, kOpenOrder = 5,
                     kNextValidId = 9, kContractData = 10, kMarketDepth = 12, kMarketDepthL2 = 13,
                     kManagedAccts = 15, kTickGeneric = 45, kTickString = 46, kContractDataEnd = 52,
                     kOpenOrderEnd = 53, kMarketDataType = 58, kPositionData = 61, kPositionEnd = 62,
                     kAccountSummary = 63, kAccountSummaryEnd = 64, kSymbolSamples = 79, kTickReqParams = 81,
                     kPnl = 94, kTickByTick = 99;
}  // namespace msg

namespace layout_fields {
using namespace detail;
inline constexpr std::array kStartApi{V("2"), I("client_id"), T("optional_capabilities")};
inline constexpr std::array kReqMktData = join(std::array{V("11"), I("req_id")}, kContractFields,
                                               std::array{B("delta_neutral"), T("generic_tick_list"),
                                                          B("snapshot"), B("regulatory_snapshot"),
                                                          T("mkt_data_options")});
inline constexpr std::array kCancelMktData{V("2"), I("req_id")};
inline constexpr std::array kReqIds{V("1"), I("num_ids")};
inline constexpr std::array kReqContractData = join(std::array{V("8"), I("req_id")}, kContractFields,
                                                    std::array{B("include_expired"), T("sec_id_type"),
                                                               T("sec_id"), T("issuer_id")});
inline constexpr std::array kReqMktDepth = join(std::array{V("5"), I("req_id")}, kContractFields,
                                                std::array{I("num_rows"), B("is_smart_depth"),
                                                           T("mkt_depth_options")});
inline constexpr std::array kCancelMktDepth{V("1"), I("req_id"), B("is_smart_depth")};
inline constexpr std::array kReqManagedAccts{V("1")};
inline constexpr std::array kReqTickByTick = join(std::array{I("req_id")}, kContractFields,
                                                  std::array{T("tick_type"), I("number_of_ticks"),
                                                             B("ignore_size")});
inline constexpr std::array kCancelTickByTick{I("req_id")};
inline constexpr std::array kReqAllOpenOrders{V("1")};
inline constexpr std::array kReqPositions{V("1")};
inline constexpr std::array kCancelPositions{V("1")};
inline constexpr std::array kReqAccountSummary{V("1"), I("req_id"), T("group"), T("tags")};
inline constexpr std::array kCancelAccountSummary{V("1"), I("req_id")};
inline constexpr std::array kReqMatchingSymbols{I("req_id"), T("pattern")};
inline constexpr std::array kReqPnl{I("req_id"), T("account"), T("model_code")};
inline constexpr std::array kCancelPnl{I("req_id")};
// Place order at version 176 (no message version at this level): the order id, the contract, then
// every order field in wire order. Fields this client leaves at the order record's defaults are
// written as TWS expects them: "" for an unset number, "0"/"1" for flags, -1 for the exempt code.
// The counted groups (combo legs, delta-neutral contract, algo parameters, conditions) are always
// empty for the orders this client sends, so the table is flat.
inline constexpr std::array kPlaceOrder{
    I("order_id"),
    I("con_id"), T("symbol"), T("sec_type"), T("last_trade_date"), D("strike"), T("right"), T("multiplier"),
    T("exchange"), T("primary_exchange"), T("currency"), T("local_symbol"), T("trading_class"),
    T("sec_id_type"), T("sec_id"),
    T("action"), D("total_quantity"), T("order_type"), T("lmt_price"), T("aux_price"),
    T("tif"), T("oca_group"), T("account"), T("open_close"), I("origin"), T("order_ref"),
    F("transmit", FieldType::Bool, "1"), I("parent_id"), B("block_order"), B("sweep_to_fill"), I("display_size"),
    I("trigger_method"), B("outside_rth"), B("hidden"),
    T("shares_allocation"),
    D("discretionary_amt"), T("good_after_time"), T("good_till_date"),
    T("fa_group"), T("fa_method"), T("fa_percentage"), T("fa_profile"),
    T("model_code"),
    I("short_sale_slot"), T("designated_location"), F("exempt_code", FieldType::Int, "-1"),
    I("oca_type"), T("rule80a"), T("settling_firm"), B("all_or_none"), T("min_qty"), T("percent_offset"),
    B("etrade_only"), B("firm_quote_only"), T("nbbo_price_cap"), I("auction_strategy"), T("starting_price"),
    T("stock_ref_price"), T("delta"), T("stock_range_lower"), T("stock_range_upper"),
    B("override_percentage_constraints"), T("volatility"), T("volatility_type"), T("delta_neutral_order_type"),
    T("delta_neutral_aux_price"),
    B("continuous_update"), T("reference_price_type"), T("trail_stop_price"), T("trailing_percent"),
    T("scale_init_level_size"), T("scale_subs_level_size"), T("scale_price_increment"),
    T("scale_table"), T("active_start_time"), T("active_stop_time"),
    T("hedge_type"),
    B("opt_out_smart_routing"),
    T("clearing_account"), T("clearing_intent"),
    B("not_held"),
    B("delta_neutral_contract"),
    T("algo_strategy"), T("algo_id"),
    B("what_if"), T("misc_options"), B("solicited"), B("randomize_size"), B("randomize_price"),
    I("conditions_count"),
    T("adjusted_order_type"), T("trigger_price"), T("lmt_price_offset"), T("adjusted_stop_price"),
    T("adjusted_stop_limit_price"), T("adjusted_trailing_amount"), I("adjustable_trailing_unit"),
    T("ext_operator"),
    T("soft_dollar_tier_name"), T("soft_dollar_tier_value"),
    T("cash_qty"),
    T("mifid2_decision_maker"), T("mifid2_decision_algo"), T("mifid2_execution_trader"), T("mifid2_execution_algo"),
    F("dont_use_auto_price_for_hedge", FieldType::Bool, "1"),
    B("is_oms_container"), B("discretionary_up_to_limit_price"), T("use_price_mgmt_algo"), T("duration"),
    T("post_to_ats"), B("auto_cancel_parent"), T("advanced_error_override"), T("manual_order_time")};
inline constexpr std::array kCancelOrder{V("1"), I("order_id"), T("manual_order_cancel_time")};

inline constexpr std::array kOrderStatus{I("order_id"),  T("status"),      D("filled"),
                                         D("remaining"), D("avg_fill_price"), I("perm_id"),
                                         I("parent_id"), D("last_fill_price"), I("client_id"),
                                         T("why_held"),  D("mkt_cap_price")};
// The open order up to the first part that depends on earlier values: the order id, the contract,
// then the order's own fields. The rest is read in code (client.cpp's open-order decoder) in the
// order that follows.
inline constexpr std::array kOpenOrder{
    I("order_id"),       I("con_id"),          T("symbol"),          T("sec_type"),
    T("last_trade_date"), D("strike"),         T("right"),           T("multiplier"),
    T("exchange"),       T("currency"),        T("local_symbol"),    T("trading_class"),
    T("action"),         D("total_quantity"),  T("order_type"),      D("lmt_price"),
    D("aux_price"),      T("tif"),             T("oca_group"),       T("account"),
    T("open_close"),     I("origin"),          T("order_ref"),       I("client_id"),
    I("perm_id"),        B("outside_rth"),     B("hidden"),          D("discretionary_amt"),
    T("good_after_time"), T("shares_allocation"), T("fa_group"),     T("fa_method"),
    T("fa_percentage"),  T("fa_profile"),      T("model_code"),      T("good_till_date"),
    T("rule80a"),        D("percent_offset"),  T("settling_firm"),   I("short_sale_slot"),
    T("designated_location"), I("exempt_code"), I("auction_strategy"), D("starting_price"),
    D("stock_ref_price"), D("delta"),          D("stock_range_lower"), D("stock_range_upper"),
    I("display_size"),   B("block_order"),     B("sweep_to_fill"),   B("all_or_none"),
    I("min_qty"),        I("oca_type"),        B("etrade_only"),     B("firm_quote_only"),
    D("nbbo_price_cap"), I("parent_id"),       I("trigger_method"),  D("volatility"),
    I("volatility_type"), T("delta_neutral_order_type"), D("delta_neutral_aux_price")};
// Present when delta_neutral_order_type is not empty.
inline constexpr std::array kOpenOrderDeltaNeutral{
    I("dn_con_id"), T("dn_settling_firm"), T("dn_clearing_account"), T("dn_clearing_intent"),
    T("dn_open_close"), B("dn_short_sale"), I("dn_short_sale_slot"), T("dn_designated_location")};
inline constexpr std::array kOpenOrderMid{I("continuous_update"), I("reference_price_type"),
                                          D("trail_stop_price"), D("trailing_percent"),
                                          D("basis_points"), I("basis_points_type"),
                                          T("combo_legs_descrip"), I("combo_legs_count")};
inline constexpr std::array kOpenOrderComboLeg{I("leg_con_id"), I("leg_ratio"), T("leg_action"),
                                               T("leg_exchange"), I("leg_open_close"),
                                               I("leg_short_sale_slot"), T("leg_designated_location"),
                                               I("leg_exempt_code")};
// Then: order_combo_legs_count and that many prices; smart_combo_routing_params_count and that many
// (tag, value) pairs; the scale fields; the hedge; the clearing fields; the delta-neutral contract;
// the algo; solicited, what-if; then the order state, whose first field is its status.
inline constexpr std::array kOpenOrderScale{D("scale_init_level_size"), D("scale_subs_level_size"),
                                            D("scale_price_increment")};
inline constexpr std::array kOpenOrderScaleMore{D("scale_price_adjust_value"), I("scale_price_adjust_interval"),
                                                D("scale_profit_offset"), B("scale_auto_reset"),
                                                I("scale_init_position"), I("scale_init_fill_qty"),
                                                B("scale_random_percent")};
inline constexpr std::array kOpenOrderStatePrefix{T("status")};
inline constexpr std::array kPositionData{V("3"),       T("account"),    I("con_id"),     T("symbol"),
                                          T("sec_type"), T("last_trade_date"), D("strike"), T("right"),
                                          T("multiplier"), T("exchange"), T("currency"), T("local_symbol"),
                                          T("trading_class"), D("position"), D("avg_cost")};
inline constexpr std::array kPositionEnd{V("1")};
inline constexpr std::array kAccountSummary{V("1"), I("req_id"), T("account"), T("tag"), T("value"), T("currency")};
inline constexpr std::array kAccountSummaryEnd{V("1"), I("req_id")};
inline constexpr std::array kOpenOrderEnd{V("1")};
// Symbol samples: the head, then sample_count samples, each with its own counted list.
inline constexpr std::array kSymbolSamples{I("req_id"), I("sample_count")};
inline constexpr std::array kSymbolSample{I("con_id"), T("symbol"), T("sec_type"), T("primary_exchange"),
                                          T("currency"), I("deriv_count")};
inline constexpr std::array kSymbolSampleTail{T("description"), T("issuer_id")};
inline constexpr std::array kPnl{I("req_id"), D("daily_pnl"), D("unrealized_pnl"), D("realized_pnl")};

inline constexpr std::array kTickPrice{V("6"), I("req_id"), I("tick_type"), D("price"), D("size"),
                                       I("attr_mask")};
inline constexpr std::array kTickSize{V("6"), I("req_id"), I("tick_type"), D("size")};
inline constexpr std::array kErrMsg{V("2"), I("id"), I("code"), T("message"), T("advanced_order_reject_json")};
inline constexpr std::array kNextValidId{V("1"), I("order_id")};
// Contract details: the head, then sec_id_list_count pairs of (tag, value), then the tail.
inline constexpr std::array kContractData{
    I("req_id"),         T("symbol"),          T("sec_type"),      T("last_trade_date"),
    D("strike"),         T("right"),           T("exchange"),      T("currency"),
    T("local_symbol"),   T("market_name"),     T("trading_class"), I("con_id"),
    D("min_tick"),       T("multiplier"),      T("order_types"),   T("valid_exchanges"),
    I("price_magnifier"), I("under_con_id"),   T("long_name"),     T("primary_exchange"),
    T("contract_month"), T("industry"),        T("category"),      T("subcategory"),
    T("time_zone_id"),   T("trading_hours"),   T("liquid_hours"),  T("ev_rule"),
    D("ev_multiplier"),  I("sec_id_list_count")};
inline constexpr std::array kSecIdPair{T("tag"), T("value")};
inline constexpr std::array kContractDataTail{T("agg_group"),     T("under_symbol"),   T("under_sec_type"),
                                              T("market_rule_ids"), T("real_expiration_date"),
                                              T("stock_type"),    D("min_size"),       D("size_increment"),
                                              D("suggested_size_increment")};
inline constexpr std::array kMarketDepth{V("1"), I("req_id"), I("position"), I("operation"), I("side"),
                                         D("price"), D("size")};
inline constexpr std::array kMarketDepthL2{V("1"),     I("req_id"), I("position"), T("market_maker"),
                                           I("operation"), I("side"), D("price"),   D("size"),
                                           B("is_smart_depth")};
inline constexpr std::array kManagedAccts{V("1"), T("accounts")};
inline constexpr std::array kTickGeneric{V("6"), I("req_id"), I("tick_type"), D("value")};
inline constexpr std::array kTickString{V("6"), I("req_id"), I("tick_type"), T("value")};
inline constexpr std::array kContractDataEnd{V("1"), I("req_id")};
inline constexpr std::array kMarketDataType{V("1"), I("req_id"), I("market_data_type")};
inline constexpr std::array kTickReqParams{I("req_id"), D("min_tick"), T("bbo_exchange"),
                                           I("snapshot_permissions")};
// Tick by tick: the head, then the body of its tick type (1 Last and 2 AllLast, 3 BidAsk, 4 MidPoint).
inline constexpr std::array kTickByTick{I("req_id"), I("tick_type"), I("time")};
inline constexpr std::array kTickByTickLast{D("price"), D("size"), I("attr_mask"), T("exchange"),
                                            T("special_conditions")};
inline constexpr std::array kTickByTickBidAsk{D("bid_price"), D("ask_price"), D("bid_size"), D("ask_size"),
                                              I("attr_mask")};
inline constexpr std::array kTickByTickMid{D("mid_point")};
}  // namespace layout_fields

#define VARNEL_TWS_LAYOUT(var, id, dir, arr) \
    inline constexpr MessageLayout var{id, Direction::dir, #var, layout_fields::arr};
VARNEL_TWS_LAYOUT(kStartApi, msg::kStartApi, ToServer, kStartApi)
VARNEL_TWS_LAYOUT(kReqMktData, msg::kReqMktData, ToServer, kReqMktData)
VARNEL_TWS_LAYOUT(kCancelMktData, msg::kCancelMktData, ToServer, kCancelMktData)
VARNEL_TWS_LAYOUT(kReqIds, msg::kReqIds, ToServer, kReqIds)
VARNEL_TWS_LAYOUT(kReqContractData, msg::kReqContractData, ToServer, kReqContractData)
VARNEL_TWS_LAYOUT(kReqMktDepth, msg::kReqMktDepth, ToServer, kReqMktDepth)
VARNEL_TWS_LAYOUT(kCancelMktDepth, msg::kCancelMktDepth, ToServer, kCancelMktDepth)
VARNEL_TWS_LAYOUT(kReqManagedAccts, msg::kReqManagedAccts, ToServer, kReqManagedAccts)
VARNEL_TWS_LAYOUT(kReqTickByTick, msg::kReqTickByTick, ToServer, kReqTickByTick)
VARNEL_TWS_LAYOUT(kCancelTickByTick, msg::kCancelTickByTick, ToServer, kCancelTickByTick)
VARNEL_TWS_LAYOUT(kTickPrice, msg::kTickPrice, FromServer, kTickPrice)
VARNEL_TWS_LAYOUT(kTickSize, msg::kTickSize, FromServer, kTickSize)
VARNEL_TWS_LAYOUT(kErrMsg, msg::kErrMsg, FromServer, kErrMsg)
VARNEL_TWS_LAYOUT(kNextValidId, msg::kNextValidId, FromServer, kNextValidId)
VARNEL_TWS_LAYOUT(kContractData, msg::kContractData, FromServer, kContractData)
VARNEL_TWS_LAYOUT(kMarketDepth, msg::kMarketDepth, FromServer, kMarketDepth)
VARNEL_TWS_LAYOUT(kMarketDepthL2, msg::kMarketDepthL2, FromServer, kMarketDepthL2)
VARNEL_TWS_LAYOUT(kManagedAccts, msg::kManagedAccts, FromServer, kManagedAccts)
VARNEL_TWS_LAYOUT(kTickGeneric, msg::kTickGeneric, FromServer, kTickGeneric)
VARNEL_TWS_LAYOUT(kTickString, msg::kTickString, FromServer, kTickString)
VARNEL_TWS_LAYOUT(kContractDataEnd, msg::kContractDataEnd, FromServer, kContractDataEnd)
VARNEL_TWS_LAYOUT(kMarketDataType, msg::kMarketDataType, FromServer, kMarketDataType)
VARNEL_TWS_LAYOUT(kTickReqParams, msg::kTickReqParams, FromServer, kTickReqParams)
VARNEL_TWS_LAYOUT(kTickByTick, msg::kTickByTick, FromServer, kTickByTick)
VARNEL_TWS_LAYOUT(kReqAllOpenOrders, msg::kReqAllOpenOrders, ToServer, kReqAllOpenOrders)
VARNEL_TWS_LAYOUT(kReqPositions, msg::kReqPositions, ToServer, kReqPositions)
VARNEL_TWS_LAYOUT(kCancelPositions, msg::kCancelPositions, ToServer, kCancelPositions)
VARNEL_TWS_LAYOUT(kReqAccountSummary, msg::kReqAccountSummary, ToServer, kReqAccountSummary)
VARNEL_TWS_LAYOUT(kCancelAccountSummary, msg::kCancelAccountSummary, ToServer, kCancelAccountSummary)
VARNEL_TWS_LAYOUT(kReqMatchingSymbols, msg::kReqMatchingSymbols, ToServer, kReqMatchingSymbols)
VARNEL_TWS_LAYOUT(kReqPnl, msg::kReqPnl, ToServer, kReqPnl)
VARNEL_TWS_LAYOUT(kCancelPnl, msg::kCancelPnl, ToServer, kCancelPnl)
VARNEL_TWS_LAYOUT(kPlaceOrder, msg::kPlaceOrder, ToServer, kPlaceOrder)
VARNEL_TWS_LAYOUT(kCancelOrder, msg::kCancelOrder, ToServer, kCancelOrder)
VARNEL_TWS_LAYOUT(kOrderStatus, msg::kOrderStatus, FromServer, kOrderStatus)
VARNEL_TWS_LAYOUT(kOpenOrder, msg::kOpenOrder, FromServer, kOpenOrder)
VARNEL_TWS_LAYOUT(kPositionData, msg::kPositionData, FromServer, kPositionData)
VARNEL_TWS_LAYOUT(kPositionEnd, msg::kPositionEnd, FromServer, kPositionEnd)
VARNEL_TWS_LAYOUT(kAccountSummary, msg::kAccountSummary, FromServer, kAccountSummary)
VARNEL_TWS_LAYOUT(kAccountSummaryEnd, msg::kAccountSummaryEnd, FromServer, kAccountSummaryEnd)
VARNEL_TWS_LAYOUT(kOpenOrderEnd, msg::kOpenOrderEnd, FromServer, kOpenOrderEnd)
VARNEL_TWS_LAYOUT(kSymbolSamples, msg::kSymbolSamples, FromServer, kSymbolSamples)
VARNEL_TWS_LAYOUT(kPnl, msg::kPnl, FromServer, kPnl)
#undef VARNEL_TWS_LAYOUT
// Parts of a message without an id of their own (repeated groups and variant bodies).
inline constexpr MessageLayout kSecIdPair{0, Direction::FromServer, "kSecIdPair", layout_fields::kSecIdPair};
inline constexpr MessageLayout kContractDataTail{0, Direction::FromServer, "kContractDataTail",
                                                 layout_fields::kContractDataTail};
inline constexpr MessageLayout kTickByTickLast{0, Direction::FromServer, "kTickByTickLast",
                                               layout_fields::kTickByTickLast};
inline constexpr MessageLayout kTickByTickBidAsk{0, Direction::FromServer, "kTickByTickBidAsk",
                                                 layout_fields::kTickByTickBidAsk};
inline constexpr MessageLayout kTickByTickMid{0, Direction::FromServer, "kTickByTickMid",
                                              layout_fields::kTickByTickMid};
#define VARNEL_TWS_PART(var) \
    inline constexpr MessageLayout var{0, Direction::FromServer, #var, layout_fields::var};
VARNEL_TWS_PART(kOpenOrderDeltaNeutral)
VARNEL_TWS_PART(kOpenOrderMid)
VARNEL_TWS_PART(kOpenOrderComboLeg)
VARNEL_TWS_PART(kOpenOrderScale)
VARNEL_TWS_PART(kOpenOrderScaleMore)
VARNEL_TWS_PART(kOpenOrderStatePrefix)
VARNEL_TWS_PART(kSymbolSample)
VARNEL_TWS_PART(kSymbolSampleTail)
#undef VARNEL_TWS_PART

// Every layout with an id, for lookups by (direction, id).
const MessageLayout* find_layout(Direction dir, int id) noexcept;

// ---- encoding ----

// One named value for encode(). Doubles are written in the shortest form that reads back exactly.
struct FieldValue {
    std::string_view name;
    std::variant<std::int64_t, double, std::string_view, bool> value;
    FieldValue(std::string_view n, int v) : name(n), value(std::int64_t{v}) {}
    FieldValue(std::string_view n, std::int64_t v) : name(n), value(v) {}
    FieldValue(std::string_view n, double v) : name(n), value(v) {}
    FieldValue(std::string_view n, std::string_view v) : name(n), value(v) {}
    FieldValue(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    FieldValue(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    FieldValue(std::string_view n, bool v) : name(n), value(v) {}
};

// Appends the fields of `layout` in wire order to `out` (NUL after each), taking values by name; a
// field not named is written empty (text), 0 (number) or "0" (bool). Refuses a text holding a NUL
// byte (it would split into fields) and a name the layout does not have.
TwsResult<void> append_fields(std::string& out, const MessageLayout& layout, std::initializer_list<FieldValue> values);
TwsResult<void> append_fields(std::string& out, const MessageLayout& layout, std::span<const FieldValue> values);
// A whole frame: length prefix, the id, then the fields.
TwsResult<std::string> encode(const MessageLayout& layout, std::initializer_list<FieldValue> values);
TwsResult<std::string> encode(const MessageLayout& layout, std::span<const FieldValue> values);
// Frames raw fields (the first being the id). Refuses NUL bytes.
TwsResult<std::string> frame_fields(std::span<const std::string> fields);
// Writes the 4-byte length in front of a payload assembled with append_fields.
std::string frame_payload(std::string_view payload);
std::string format_double(double v);

// ---- decoding ----

inline constexpr double kUnsetDouble = 1.7976931348623157e308;  // the protocol's "no value" marker

// What one frame may hold. Every reply this client reads is far smaller (an open order is about
// 2 KB and 300 fields); the limits bound what a hostile or broken gateway can make us allocate.
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;
inline constexpr std::size_t kMaxFrameFields = 16384;

// One frame's payload split at NUL bytes: where each field ends, as offsets into the payload, which
// must outlive the frame. Four bytes per field, at most kMaxFrameFields of them.
class Frame {
public:
    // Fails on an empty payload, one whose last byte is not a NUL, or one of too many fields.
    static TwsResult<Frame> split(std::string_view payload);
    // The same into this object, keeping its storage (the reader splits every frame into one).
    TwsResult<void> assign(std::string_view payload);
    // Gives back storage that a frame of many fields made grow.
    void trim() noexcept;

    std::size_t size() const noexcept { return ends_.size(); }
    // Field i < size().
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t start = i == 0 ? 0 : std::size_t{ends_[i - 1]} + 1;
        return {payload_.data() + start, std::size_t{ends_[i]} - start};
    }
    std::string_view payload() const noexcept { return payload_; }

private:
    std::string_view payload_;
    std::vector<std::uint32_t> ends_;  // offset of each field's NUL
};

// Strict readers of one field; the error names the field.
TwsResult<std::int64_t> parse_int(std::string_view text, std::string_view field);  // "" reads 0
// Finite numbers only: NaN, infinities and the unset marker fail; "" reads 0.
TwsResult<double> parse_double(std::string_view text, std::string_view field);
// Like parse_double but NaN, infinities and the unset marker read as nullopt.
TwsResult<std::optional<double>> parse_optional_double(std::string_view text, std::string_view field);
TwsResult<bool> parse_bool(std::string_view text, std::string_view field);

// Cuts frames out of a byte stream. A length above `max_frame` is refused before anything is
// allocated for it. The buffer grows to hold a large frame whole and shrinks back once it is read.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

    void append(std::string_view bytes);
    // Room to read into directly: at least `min` writable bytes, more when the frame begun needs
    // them; commit(n) once n were written.
    std::span<char> prepare(std::size_t min);
    void commit(std::size_t n) noexcept { used_ += n; }

    // The next whole payload (valid until the next prepare/append), nullopt when more bytes are
    // needed, or an error for an oversized or zero length.
    TwsResult<std::optional<std::string_view>> next();
    std::size_t buffered() const noexcept { return used_ - pos_; }
    std::size_t capacity() const noexcept { return buf_.size(); }

private:
    void compact();
    std::size_t max_frame_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;   // start of unread bytes
    std::size_t used_ = 0;  // end of the bytes that hold data
};

}  // namespace varnel::twsapi
