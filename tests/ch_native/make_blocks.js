// The columns of tests/ch_native/blocks/, written by chDB (see make_blocks.sh). Rows come from
// a table of three ids (0, 1, 2) in the session's zone, UTC; each column is one expression of
// the id. A column of several blocks is written once per block, each of its own rows.
const { query } = require("chdb");
const out = process.env.OUT;

const rows = "(SELECT number AS id FROM numbers(3))";
const columns = {
  b: "if(id = 2, NULL, id = 0)::Nullable(Bool)",
  ip4: "[toIPv4('192.168.0.1'), toIPv4('0.0.0.0'), toIPv4('255.255.255.255')][id + 1]",
  ip6: "[toIPv6('2001:db8::1'), toIPv6('::ffff:1.2.3.4'), toIPv6('::')][id + 1]",
  i128: "[toInt128('-170141183460469231731687303715884105728'), toInt128(0), " +
    "toInt128('170141183460469231731687303715884105727')][id + 1]",
  u128: "[toUInt128(0), toUInt128('12345678901234567890123456789'), " +
    "toUInt128('170141183460469231731687303715884105727')][id + 1]",
  i256: "[toInt256(-1), toInt256('1267650600228229401496703205376'), toInt256(7)][id + 1]",
  u256: "[toUInt256(0), toUInt256('18446744073709551616'), toUInt256(42)][id + 1]",
  d256: "[toDecimal256('-12345678901234567.12345678901234567891', 20), " +
    "toDecimal256('0.00000000000000000001', 20), toDecimal256('1', 20)][id + 1]",
  d32: "[toDate32('1900-01-01'), toDate32('2299-12-31'), toDate32('1970-01-01')][id + 1]",
  dt64: "[toDateTime64('2024-01-05 10:00:00.123', 3), toDateTime64('1969-12-31 23:59:59.999', 3), " +
    "toDateTime64('2024-02-29 00:00:00', 3)][id + 1]",
  dt64z: "[toDateTime64('2024-01-05 10:00:00.123456789', 9, 'Asia/Tokyo'), " +
    "toDateTime64('1969-12-31 23:59:59.9999995', 9, 'Asia/Tokyo'), " +
    "toDateTime64('2024-01-05 10:00:00.0000025', 9, 'Asia/Tokyo')][id + 1]",
  secs: "toIntervalSecond(id * 90 - 100)",
  days: "toIntervalDay(id)",
  months: "toIntervalMonth(id + 11)",
  quarters: "toIntervalQuarter(id)",
  tup: "(id::UInt8, ['x', 'y', 'z'][id + 1])::Tuple(a UInt8, `b c` String)",
  pair: "(id::UInt8, if(id = 1, NULL, 'p'))::Tuple(UInt8, Nullable(String))",
  map: "[map('a', 1, 'b', 2), map(), CAST(([ 'a', 'a', 'c' ], [1, 2, 3]), 'Map(String, UInt8)')]" +
    "[id + 1]::Map(String, UInt8)",
  mapint: "map(id::UInt8, 'v' || toString(id), 10, 'ten')",
  nested: "[[(1, 'x'), (2, 'y')], [], [(3, 'z')]][id + 1]::Nested(a UInt8, b String)",
  lc: "toLowCardinality(['a', 'b', 'a'][id + 1])",
  lcn: "[toLowCardinality(toNullable('a')), NULL, toLowCardinality(toNullable('c'))][id + 1]" +
    "::LowCardinality(Nullable(String))",
  lcarr: "[['a', 'b'], [], ['b']][id + 1]::Array(LowCardinality(String))",
  text: "[unhex('D0A2D0B5D0BAD181D18220302C2030'), unhex('FF20C328'), 'Текст 2, \"2\"'][id + 1]",
};

// Writes column `name` to "<file>.native" (the file is named like the column, or the column and
// the block's number).
const write = (file, expression, where = "") => {
  const name = file.split(".")[0];
  query(`SELECT ${expression} AS ${name} FROM ${rows} ${where} ORDER BY id ` +
    `INTO OUTFILE '${out}/${file}.native' TRUNCATE FORMAT Native`, "CSV");
};

for (const [name, expression] of Object.entries(columns)) write(name, expression);

// A text column of two blocks: its first block holds only the value that is no UTF-8.
write("badfirst.1", "unhex('FF')", "WHERE id = 0");
write("badfirst.2", "'ok ' || toString(id)", "WHERE id > 0");
// A column whose first block holds only nulls, and a later one its values.
write("nullfirst.1", "if(id = 0, NULL, toString(id))::Nullable(String)", "WHERE id = 0");
write("nullfirst.2", "if(id = 0, NULL, toString(id))::Nullable(String)", "WHERE id > 0");
write("nulls.1", "NULL::Nullable(Int32)", "WHERE id = 0");
write("nulls.2", "NULL::Nullable(Int32)", "WHERE id > 0");
// Types this client does not read.
write("state", "uniqState(id)", "GROUP BY id");
write("wide", "toInt256('-57896044618658097711785492504343953926634992332820282019728792003956564819968')");
// A block of the columns a server's ProfileEvents packets carry, which a client passes over.
query("SELECT 'host' AS host_name, toDateTime('2024-01-05 10:00:00') AS current_time, " +
  "toUInt64(1) AS thread_id, toInt8(1) AS type, toLowCardinality('SelectedRows') AS name, " +
  `toInt64(3) AS value INTO OUTFILE '${out}/profile_events.native' TRUNCATE FORMAT Native`, "CSV");
console.log(query("SELECT version()", "CSV"));
