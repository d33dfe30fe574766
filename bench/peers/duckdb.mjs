// DuckDB doing the work of a benchmark graph: CSV in, CSV out.
//   node duckdb.mjs THREADS TASK ARGS...
// Tasks (file arguments are paths):
//   copy IN OUT                 read the running-sum CSV, write it back
//   runsum IN OUT               running sum of amount per id, in file order
//   join left|inner|full MASTER SLAVE OUT      sorted join on id, output sorted on id
//   joinmem left MASTER SLAVE   tables loaded first; times the join alone (into a table)
//   inmem left|inner MASTER SLAVE_INT OUT      unsorted join on id, output in any order
//   filter semi|anti MASTER SLAVE_TEXT OUT     master rows whose code is (not) a slave code
//   text regex|map|md5|test|rename IN [MAP] OUT [OUT2]   the text set (bench/sets/text.sh)
//   scan IN                     read every column of the gzcsv set's CSV (plain or .gz)
//   rowagg IN OUT               row-wise min, max, sum and mean of x0..x9
//   timeagg SECONDS IN OUT      sum and count of amount per key over (ts - SECONDS, ts]
//   pivot LONG CATS OUT         the long table's v per id and category, a column per category
//   unpivot WIDE OUT            the wide table back to one row per id and category
//   dedup IN OUT                the first row (in file order) of every id of a sorted table
//   append A B C OUT            the three tables stacked under a.csv's columns
//   select IN OUT               3 of the 10 columns of columns.csv
//   split IN OUT                columns.csv with its addr column cut at ';' into 4 columns
//   sort KEY IN OUT             the sort set's rows ordered by KEY (k or c)
//   sortmem KEY IN              table loaded first; times the sort alone (into a table)
//   timetravel IN OUT           amount and qty 1 and 2 rows back and 1 ahead per key, file order
//   filldown IN OUT             missing amount and qty take the last value above, per key
//   movavg N IN OUT             average of amount over the last N rows of each key
//   multijoin MASTER S1 S2 S3 OUT              the master left-joined to three slaves (joins2)
//   interval POINTS INTERVALS OUT              points left-joined to the intervals holding them
//   version                     prints DuckDB's version
// Prints one JSON line: {"tool","version","threads","seconds"} (plus "joinSeconds" for joinmem,
// "innerSeconds" for sortmem).
import { DuckDBInstance } from '@duckdb/node-api';

const [threads, task, ...args] = process.argv.slice(2);
const q = (p) => `'${p.replaceAll("'", "''")}'`;
const csv = (p, cols) =>
  `read_csv(${q(p)}, header=true, delim=',', columns={${Object.entries(cols)
    .map(([n, t]) => `'${n}': '${t}'`)
    .join(', ')}})`;
const out = (sel, p) => `COPY (${sel}) TO ${q(p)} (FORMAT csv, HEADER true, DELIMITER ',')`;

const runsumCols = { id: 'UINTEGER', amount: 'DOUBLE', label: 'VARCHAR' };
const joinMaster = { id: 'UINTEGER', qty: 'UINTEGER', amount: 'DOUBLE', label: 'VARCHAR' };
const joinSlave = { id: 'UINTEGER', price: 'DOUBLE', name: 'VARCHAR' };
const memMaster = { id: 'UINTEGER', code: 'VARCHAR', amount: 'DOUBLE', label: 'VARCHAR' };
const memSlaveText = { code: 'VARCHAR', weight: 'DOUBLE' };
const textCols = { id: 'UINTEGER', code: 'VARCHAR', city: 'VARCHAR', email: 'VARCHAR', amount: 'DOUBLE' };
const mapCols = { column: 'VARCHAR', before: 'VARCHAR', after: 'VARCHAR' };
const wideCols = Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`c${i}`, 'UINTEGER']));
// The e-mail pattern of RegularExpressionTest, for RE2.
const emailPattern = '^[0-9a-zA-Z\\-_\\.]+@[0-9a-zA-Z\\-]+\\.[0-9a-zA-Z\\-]+((\\.[0-9a-zA-Z]+)|)$';
const gzcsvCols = { id: 'UINTEGER', amount: 'DOUBLE', label: 'VARCHAR', code: 'VARCHAR' };
const rowaggCols = Object.fromEntries([['id', 'UINTEGER'], ...[...Array(10).keys()].map((i) => [`x${i}`, 'DOUBLE'])]);
const timeaggCols = { key: 'UINTEGER', ts: 'BIGINT', amount: 'DOUBLE' };
const pivotLong = { id: 'UINTEGER', cat: 'VARCHAR', v: 'DOUBLE' };
const pivotCats = ['c0', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7'];
const pivotWide = Object.fromEntries([['id', 'UINTEGER'], ...pivotCats.map((c) => [c, 'DOUBLE'])]);
const appendCols = { id: 'UINTEGER', amount: 'DOUBLE', label: 'VARCHAR' };
const orderOf = (names) => Object.fromEntries(names.map((n) => [n, appendCols[n]]));
const tenCols = {
  id: 'UINTEGER', a1: 'DOUBLE', a2: 'DOUBLE', n1: 'UINTEGER', t1: 'VARCHAR',
  t2: 'VARCHAR', addr: 'VARCHAR', a3: 'DOUBLE', n2: 'UINTEGER', t3: 'VARCHAR',
};
const sortCols = { k: 'UINTEGER', a: 'UINTEGER', b: 'DOUBLE', c: 'VARCHAR' };
const seqCols = { key: 'UINTEGER', seq: 'UINTEGER', amount: 'DOUBLE', qty: 'UINTEGER', label: 'VARCHAR' };
// The sequence tasks: the file's rows numbered in file order, windows per key in that order.
const inFileOrder = (p, columns, window) =>
  `SELECT ${columns} FROM (SELECT *, row_number() OVER () AS rn FROM ${csv(p, seqCols)}) ` +
  `WINDOW w AS (PARTITION BY key ORDER BY rn${window ?? ''}) ORDER BY rn`;
const sqlJoin = { left: 'LEFT JOIN', inner: 'JOIN', full: 'FULL OUTER JOIN' };
const mjMaster = { id: 'UINTEGER', k1: 'UINTEGER', k2: 'UINTEGER', k3: 'VARCHAR', amount: 'DOUBLE' };
const mjSlaves = [
  { k1: 'UINTEGER', name1: 'VARCHAR', price1: 'DOUBLE' },
  { k2: 'UINTEGER', w2: 'DOUBLE' },
  { k3: 'VARCHAR', label3: 'VARCHAR' },
];
const ivPoints = { id: 'UINTEGER', x: 'DOUBLE' };
const ivIntervals = { lo: 'DOUBLE', hi: 'DOUBLE', tag: 'VARCHAR' };

function statements() {
  switch (task) {
    case 'copy':
      return [out(`SELECT * FROM ${csv(args[0], runsumCols)}`, args[1])];
    case 'runsum':
      return [
        out(
          `SELECT id, amount, label, SUM(amount) OVER (PARTITION BY id ORDER BY rn ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS running_total ` +
            `FROM (SELECT *, row_number() OVER () AS rn FROM ${csv(args[0], runsumCols)}) ORDER BY rn`,
          args[1],
        ),
      ];
    case 'join': {
      const [mode, master, slave, file] = args;
      const id = mode === 'full' ? 'coalesce(m.id, s.id)' : 'm.id';
      return [
        out(
          `SELECT ${id} AS id, m.qty, m.amount, m.label, s.price, s.name FROM ${csv(master, joinMaster)} m ` +
            `${sqlJoin[mode]} ${csv(slave, joinSlave)} s ON m.id = s.id ORDER BY 1`,
          file,
        ),
      ];
    }
    case 'inmem': {
      const [mode, master, slave, file] = args;
      return [
        out(
          `SELECT m.*, s.price, s.name FROM ${csv(master, memMaster)} m ${sqlJoin[mode]} ${csv(slave, joinSlave)} s ON m.id = s.id`,
          file,
        ),
      ];
    }
    case 'filter': {
      const [mode, master, slave, file] = args;
      const kind = mode === 'semi' ? 'SEMI JOIN' : 'ANTI JOIN';
      return [out(`SELECT m.* FROM ${csv(master, memMaster)} m ${kind} ${csv(slave, memSlaveText)} s ON m.code = s.code`, file)];
    }
    case 'text': {
      const [how, input, ...rest] = args;
      const t = csv(input, textCols);
      switch (how) {
        case 'regex':
          return [out(`SELECT id, regexp_replace(code, '([a-z]+)-([0-9]+)', '\\2-\\1', 'gi') AS code, city, email, amount FROM ${t}`, rest[0])];
        case 'map':
          return [
            out(
              `SELECT t.id, t.code, coalesce(m."after", t.city) AS city, t.email, t.amount FROM ${t} t ` +
                `LEFT JOIN ${csv(rest[0], mapCols)} m ON t.city = m."before"`,
              rest[1],
            ),
          ];
        case 'md5':
          return [out(`SELECT *, md5(concat_ws(chr(0), code, city, email)) AS md5 FROM ${t}`, rest[0])];
        case 'test':
          return [
            `CREATE TABLE t AS SELECT *, coalesce(regexp_full_match(email, '${emailPattern}'), false) AS ok FROM ${t}`,
            out(`SELECT id, code, city, email, amount FROM t WHERE ok`, rest[0]),
            out(`SELECT id, code, city, email, amount FROM t WHERE NOT ok`, rest[1]),
          ];
        case 'rename':
          return [
            out(`SELECT ${Object.keys(wideCols).map((c, i) => `${c} AS r${i}`).join(', ')} FROM ${csv(input, wideCols)}`, rest[0]),
          ];
      }
      throw new Error(`unknown text task ${how}`);
    }
    case 'scan':
      return [
        `SELECT count(*), sum(id), sum(amount), sum(length(label)), sum(length(code)) FROM ${csv(args[0], gzcsvCols)}`,
      ];
    case 'rowagg': {
      const xs = [...Array(10).keys()].map((i) => `x${i}`);
      return [
        out(
          `SELECT *, least(${xs.join(', ')}) AS r_dmin, greatest(${xs.join(', ')}) AS r_dmax, ` +
            `${xs.join(' + ')} AS r_sum, (${xs.join(' + ')}) / 10 AS r_mean FROM ${csv(args[0], rowaggCols)}`,
          args[1],
        ),
      ];
    }
    case 'timeagg': {
      // Whole seconds: (ts - SECONDS, ts] is the range from SECONDS - 1 seconds before.
      const [seconds, file, to] = args;
      const range = `RANGE BETWEEN INTERVAL '${Number(seconds) - 1} seconds' PRECEDING AND CURRENT ROW`;
      return [
        out(
          `SELECT SUM(amount) OVER w AS amount_sum, COUNT(amount) OVER w AS count, ts, key ` +
            `FROM (SELECT *, to_timestamp(ts) AS t FROM ${csv(file, timeaggCols)}) ` +
            `WINDOW w AS (PARTITION BY key ORDER BY t ${range})`,
          to,
        ),
      ];
    }
    case 'pivot': {
      const [long, , file] = args;
      const on = pivotCats.map((c) => `'${c}'`).join(', ');
      return [out(`SELECT * FROM (PIVOT ${csv(long, pivotLong)} ON cat IN (${on}) USING first(v) GROUP BY id) ORDER BY id`, file)];
    }
    case 'unpivot':
      return [out(`SELECT v, cat, id FROM (UNPIVOT ${csv(args[0], pivotWide)} ON ${pivotCats.join(', ')} INTO NAME cat VALUE v)`, args[1])];
    case 'dedup':
      return [
        out(
          `SELECT DISTINCT ON (id) id, amount, label FROM (SELECT *, row_number() OVER () AS rn FROM ${csv(args[0], runsumCols)}) ORDER BY id, rn`,
          args[1],
        ),
      ];
    case 'append': {
      const [a, b, c, file] = args;
      const part = (p, names) => `SELECT id, amount, label FROM ${csv(p, orderOf(names))}`;
      return [
        out(
          `${part(a, ['id', 'amount', 'label'])} UNION ALL ${part(b, ['label', 'id', 'amount'])} UNION ALL ${part(c, ['amount', 'label', 'id'])}`,
          file,
        ),
      ];
    }
    case 'select':
      return [out(`SELECT t1, id, a3 FROM ${csv(args[0], tenCols)}`, args[1])];
    case 'split': {
      const parts = [1, 2, 3, 4].map((i) => `split_part(addr, ';', ${i}) AS addr_S${i - 1}`).join(', ');
      return [out(`SELECT *, ${parts} FROM ${csv(args[0], tenCols)}`, args[1])];
    }
    case 'sort': {
      const [key, file, outFile] = args;
      return [out(`SELECT * FROM ${csv(file, sortCols)} ORDER BY ${key}`, outFile)];
    }
    case 'timetravel':
      return [
        out(
          inFileOrder(
            args[0],
            'key, seq, amount, qty, label, lag(qty, 1) OVER w AS "qty_T-1", lag(amount, 1) OVER w AS "amount_T-1", ' +
              'lag(qty, 2) OVER w AS "qty_T-2", lag(amount, 2) OVER w AS "amount_T-2", ' +
              'lead(qty, 1) OVER w AS "qty_T+1", lead(amount, 1) OVER w AS "amount_T+1"',
          ),
          args[1],
        ),
      ];
    case 'filldown':
      return [
        out(
          inFileOrder(
            args[0],
            'key, seq, last_value(amount IGNORE NULLS) OVER w AS amount, last_value(qty IGNORE NULLS) OVER w AS qty, label',
            ' ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW',
          ),
          args[1],
        ),
      ];
    case 'movavg': {
      const n = Number(args[0]);
      return [
        out(
          inFileOrder(args[1], `key, seq, amount, qty, label, avg(amount) OVER w AS "AVG(0-${n - 1})_amount"`,
            ` ROWS BETWEEN ${n - 1} PRECEDING AND CURRENT ROW`),
          args[2],
        ),
      ];
    }
    case 'multijoin': {
      const [master, s1, s2, s3, file] = args;
      return [
        out(
          `SELECT m.*, a.name1, a.price1, b.w2, c.label3 FROM ${csv(master, mjMaster)} m ` +
            `LEFT JOIN ${csv(s1, mjSlaves[0])} a ON m.k1 = a.k1 LEFT JOIN ${csv(s2, mjSlaves[1])} b ON m.k2 = b.k2 ` +
            `LEFT JOIN ${csv(s3, mjSlaves[2])} c ON m.k3 = c.k3`,
          file,
        ),
      ];
    }
    case 'interval': {
      const [points, intervals, file] = args;
      return [
        out(
          `SELECT p.*, i.lo, i.hi, i.tag FROM ${csv(points, ivPoints)} p LEFT JOIN ${csv(intervals, ivIntervals)} i ` +
            `ON p.x BETWEEN i.lo AND i.hi`,
          file,
        ),
      ];
    }
    default:
      throw new Error(`unknown task ${task}`);
  }
}

const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const con = await instance.connect();
const version = (await con.runAndReadAll('SELECT version()')).getRows()[0][0];
const result = { tool: 'duckdb', version, threads: Number(threads) };
const t0 = performance.now();
if (task === 'version') {
  console.log(version);
  process.exit(0);
}
if (task === 'joinmem') {
  const [mode, master, slave] = args;
  await con.run(`CREATE TABLE m AS SELECT * FROM ${csv(master, joinMaster)}`);
  await con.run(`CREATE TABLE s AS SELECT * FROM ${csv(slave, joinSlave)}`);
  const t1 = performance.now();
  await con.run(`CREATE TABLE j AS SELECT m.*, s.price, s.name FROM m ${sqlJoin[mode]} s ON m.id = s.id`);
  result.joinSeconds = (performance.now() - t1) / 1000;
} else if (task === 'sortmem') {
  const [key, file] = args;
  await con.run(`CREATE TABLE t AS SELECT * FROM ${csv(file, sortCols)}`);
  const t1 = performance.now();
  await con.run(`CREATE TABLE s AS SELECT * FROM t ORDER BY ${key}`);
  result.innerSeconds = (performance.now() - t1) / 1000;
} else {
  for (const s of statements()) await con.run(s);
}
result.seconds = (performance.now() - t0) / 1000;
console.log(JSON.stringify(result));
