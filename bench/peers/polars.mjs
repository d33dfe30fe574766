// Polars doing the work of a benchmark graph: CSV in, CSV out. The thread count is Polars'
// own POLARS_MAX_THREADS environment variable, which must be set before the process starts.
//   node polars.mjs TASK ARGS...      (the tasks of duckdb.mjs; also timetravel-mask, the
//                                     timetravel task by masked shifts instead of over('key'))
// For the joins2 task `interval`, Polars runs `intervalasof`, over intervals that do not overlap.
// Prints one JSON line: {"tool","version","threads","seconds"} (plus "joinSeconds" for joinmem,
// "innerSeconds" for sortmem).
import pl from 'nodejs-polars';

const [task, ...args] = process.argv.slice(2);
const runsumCols = { id: pl.UInt32, amount: pl.Float64, label: pl.Utf8 };
const joinMaster = { id: pl.UInt32, qty: pl.UInt32, amount: pl.Float64, label: pl.Utf8 };
const joinSlave = { id: pl.UInt32, price: pl.Float64, name: pl.Utf8 };
const memMaster = { id: pl.UInt32, code: pl.Utf8, amount: pl.Float64, label: pl.Utf8 };
const memSlaveText = { code: pl.Utf8, weight: pl.Float64 };
const mjMaster = { id: pl.UInt32, k1: pl.UInt32, k2: pl.UInt32, k3: pl.Utf8, amount: pl.Float64 };
const mjSlaves = [
  { k1: pl.UInt32, name1: pl.Utf8, price1: pl.Float64 },
  { k2: pl.UInt32, w2: pl.Float64 },
  { k3: pl.Utf8, label3: pl.Utf8 },
];
const textCols = { id: pl.UInt32, code: pl.Utf8, city: pl.Utf8, email: pl.Utf8, amount: pl.Float64 };
const mapCols = { column: pl.Utf8, before: pl.Utf8, after: pl.Utf8 };
const wideCols = Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`c${i}`, pl.UInt32]));
const emailPattern = '^[0-9a-zA-Z\\-_\\.]+@[0-9a-zA-Z\\-]+\\.[0-9a-zA-Z\\-]+((\\.[0-9a-zA-Z]+)|)$';
const rowaggCols = Object.fromEntries([['id', pl.UInt32], ...[...Array(10).keys()].map((i) => [`x${i}`, pl.Float64])]);
const timeaggCols = { key: pl.UInt32, ts: pl.Int64, amount: pl.Float64 };
const pivotCats = ['c0', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7'];
const pivotLong = { id: pl.UInt32, cat: pl.Utf8, v: pl.Float64 };
const pivotWide = Object.fromEntries([['id', pl.UInt32], ...pivotCats.map((c) => [c, pl.Float64])]);
const appendCols = { id: pl.UInt32, amount: pl.Float64, label: pl.Utf8 };
const orderOf = (names) => Object.fromEntries(names.map((n) => [n, appendCols[n]]));
const tenCols = {
  id: pl.UInt32, a1: pl.Float64, a2: pl.Float64, n1: pl.UInt32, t1: pl.Utf8,
  t2: pl.Utf8, addr: pl.Utf8, a3: pl.Float64, n2: pl.UInt32, t3: pl.Utf8,
};
const sortCols = { k: pl.UInt32, a: pl.UInt32, b: pl.Float64, c: pl.Utf8 };
const seqCols = { key: pl.UInt32, seq: pl.UInt32, amount: pl.Float64, qty: pl.UInt32, label: pl.Utf8 };
// The value `by` rows away within the same key, as a shift of the whole column masked where
// the key changes (k > 0: rows back; k < 0: rows ahead).
const shiftMasked = (name, k) =>
  pl.when(pl.col('key').shift(k).eq(pl.col('key'))).then(pl.col(name).shift(k)).otherwise(pl.lit(null));
const travelled = (shift) => [
  shift('qty', 1).alias('qty_T-1'),
  shift('amount', 1).alias('amount_T-1'),
  shift('qty', 2).alias('qty_T-2'),
  shift('amount', 2).alias('amount_T-2'),
  shift('qty', -1).alias('qty_T+1'),
  shift('amount', -1).alias('amount_T+1'),
];
const read = (p, schema) => pl.readCSV(p, { hasHeader: true, sep: ',', schema });
const write = (df, p) => df.writeCSV(p, { includeHeader: true, sep: ',' });

const result = {
  tool: 'polars',
  version: String(pl.version),
  threads: process.env.POLARS_MAX_THREADS ? Number(process.env.POLARS_MAX_THREADS) : 0,
};
const t0 = performance.now();
switch (task) {
  case 'copy':
    write(read(args[0], runsumCols), args[1]);
    break;
  case 'runsum': {
    const df = read(args[0], runsumCols);
    write(df.withColumns(pl.col('amount').cumSum().over('id').alias('running_total')), args[1]);
    break;
  }
  case 'join': {
    const [how, master, slave, file] = args;
    const j = read(master, joinMaster).join(read(slave, joinSlave), { on: 'id', how, coalesce: true });
    write(j.sort('id'), file);
    break;
  }
  case 'joinmem': {
    const [how, master, slave] = args;
    const m = read(master, joinMaster);
    const s = read(slave, joinSlave);
    const t1 = performance.now();
    const j = m.join(s, { on: 'id', how, coalesce: true });
    result.rows = j.height;
    result.joinSeconds = (performance.now() - t1) / 1000;
    break;
  }
  case 'inmem': {
    const [how, master, slave, file] = args;
    write(read(master, memMaster).join(read(slave, joinSlave), { on: 'id', how }), file);
    break;
  }
  case 'filter': {
    const [how, master, slave, file] = args;
    write(read(master, memMaster).join(read(slave, memSlaveText), { on: 'code', how }), file);
    break;
  }
  case 'text': {
    // The text set (bench/sets/text.sh); md5 has no Polars form.
    const [how, input, ...rest] = args;
    if (how === 'rename') {
      const df = read(input, wideCols);
      write(df.rename(Object.fromEntries(df.columns.map((c, i) => [c, `r${i}`]))), rest[0]);
      break;
    }
    const df = read(input, textCols);
    if (how === 'regex') {
      write(df.withColumns(pl.col('code').str.replaceAll('(?i)([a-z]+)-([0-9]+)', '$2-$1')), rest[0]);
    } else if (how === 'map') {
      const m = read(rest[0], mapCols).select('before', 'after');
      const j = df.join(m, { leftOn: 'city', rightOn: 'before', how: 'left' });
      write(j.withColumns(pl.when(pl.col('after').isNull()).then(pl.col('city')).otherwise(pl.col('after')).alias('city')).select('id', 'code', 'city', 'email', 'amount'), rest[1]);
    } else if (how === 'test') {
      const ok = pl.col('email').str.contains(emailPattern).fillNull(false);
      write(df.filter(ok), rest[0]);
      write(df.filter(ok.not()), rest[1]);
    } else {
      throw new Error(`unknown text task ${how}`);
    }
    break;
  }
  case 'rowagg': {
    const xs = [...Array(10).keys()].map((i) => `x${i}`);
    const df = read(args[0], rowaggCols);
    write(
      df.withColumns(
        pl.minHorizontal(xs.map((x) => pl.col(x))).alias('r_dmin'),
        pl.maxHorizontal(xs.map((x) => pl.col(x))).alias('r_dmax'),
        pl.sumHorizontal(xs.map((x) => pl.col(x))).alias('r_sum'),
        pl.sumHorizontal(xs.map((x) => pl.col(x))).div(10).alias('r_mean'),
      ),
      args[1],
    );
    break;
  }
  case 'timeagg': {
    // A rolling group by on the integer time: the window (ts - SECONDS, ts] per key.
    const [seconds, file, to] = args;
    const df = read(file, timeaggCols);
    const w = df
      .groupByRolling({ indexColumn: 'ts', by: 'key', period: `${seconds}i`, closed: 'right' })
      .agg(pl.col('amount').sum().alias('amount_sum'), pl.col('amount').count().alias('count'));
    write(w.select('amount_sum', 'count', 'ts', 'key'), to);
    break;
  }
  case 'pivot': {
    const [long, , file] = args;
    const wide = read(long, pivotLong).pivot('v', { index: 'id', on: 'cat', aggregateFunc: 'first' });
    write(wide.select('id', ...pivotCats).sort('id'), file);
    break;
  }
  case 'unpivot': {
    const long = read(args[0], pivotWide).unpivot('id', pivotCats);
    write(long.select(pl.col('value').alias('v'), pl.col('variable').alias('cat'), 'id'), args[1]);
    break;
  }
  case 'dedup': {
    // A mask on the sorted input: a row whose id differs from the previous row's.
    const df = read(args[0], runsumCols);
    write(df.filter(pl.col('id').neq(pl.col('id').shift(1)).fillNull(true)), args[1]);
    break;
  }
  case 'append': {
    const [a, b, c, file] = args;
    const cols = ['id', 'amount', 'label'];
    const parts = [
      read(a, orderOf(['id', 'amount', 'label'])),
      read(b, orderOf(['label', 'id', 'amount'])).select(...cols),
      read(c, orderOf(['amount', 'label', 'id'])).select(...cols),
    ];
    write(pl.concat(parts), file);
    break;
  }
  case 'select':
    write(read(args[0], tenCols).select('t1', 'id', 'a3'), args[1]);
    break;
  case 'split': {
    const parts = [0, 1, 2, 3].map((i) => pl.col('addr').str.split(';').lst.get(i).alias(`addr_S${i}`));
    write(read(args[0], tenCols).withColumns(...parts), args[1]);
    break;
  }
  case 'sort': {
    const [key, file, outFile] = args;
    write(read(file, sortCols).sort(key), outFile);
    break;
  }
  case 'sortmem': {
    const [key, file] = args;
    const df = read(file, sortCols);
    const t1 = performance.now();
    result.rows = df.sort(key).height;
    result.innerSeconds = (performance.now() - t1) / 1000;
    break;
  }
  case 'timetravel': // with over('key')
    write(read(args[0], seqCols).withColumns(...travelled((c, k) => pl.col(c).shift(k).over('key'))), args[1]);
    break;
  case 'timetravel-mask': // the same by shifting whole columns and masking at key changes
    write(read(args[0], seqCols).withColumns(...travelled(shiftMasked)), args[1]);
    break;
  case 'filldown':
    write(
      read(args[0], seqCols).withColumns(
        pl.col('amount').forwardFill().over('key'),
        pl.col('qty').forwardFill().over('key'),
      ),
      args[1],
    );
    break;
  case 'movavg': {
    const n = Number(args[0]);
    const mean = pl.col('amount').rollingMean({ windowSize: n, minPeriods: 1 }).over('key');
    write(read(args[1], seqCols).withColumns(mean.alias(`AVG(0-${n - 1})_amount`)), args[2]);
    break;
  }
  case 'multijoin': {
    // The master left-joined to three slaves (set joins2).
    const [master, s1, s2, s3, file] = args;
    const j = read(master, mjMaster)
      .join(read(s1, mjSlaves[0]), { on: 'k1', how: 'left' })
      .join(read(s2, mjSlaves[1]), { on: 'k2', how: 'left' })
      .join(read(s3, mjSlaves[2]), { on: 'k3', how: 'left' });
    write(j, file);
    break;
  }
  case 'intervalasof': {
    // Points with the interval that holds them, for intervals that do not overlap: the last
    // interval starting at or before the point, kept when the point is before its end.
    const [points, intervals, file] = args;
    const p = read(points, { id: pl.UInt32, x: pl.Float64 }).sort('x');
    const i = read(intervals, { lo: pl.Float64, hi: pl.Float64, tag: pl.Utf8 }).sort('lo');
    const inside = pl.col('x').ltEq(pl.col('hi'));
    const j = p.joinAsof(i, { leftOn: 'x', rightOn: 'lo', strategy: 'backward' }).withColumns(
      ...['lo', 'hi', 'tag'].map((c) => pl.when(inside).then(pl.col(c)).otherwise(pl.lit(null)).alias(c)),
    );
    write(j, file);
    break;
  }
  default:
    throw new Error(`unknown task ${task}`);
}
result.seconds = (performance.now() - t0) / 1000;
console.log(JSON.stringify(result));
