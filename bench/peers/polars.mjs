// Polars doing the work of a benchmark graph: CSV in, CSV out. The thread count is Polars'
// own POLARS_MAX_THREADS environment variable, which must be set before the process starts.
//   node polars.mjs TASK ARGS...      (the tasks of duckdb.mjs)
// Prints one JSON line: {"tool","version","threads","seconds"} (plus "joinSeconds" for joinmem).
import pl from 'nodejs-polars';

const [task, ...args] = process.argv.slice(2);
const runsumCols = { id: pl.UInt32, amount: pl.Float64, label: pl.Utf8 };
const joinMaster = { id: pl.UInt32, qty: pl.UInt32, amount: pl.Float64, label: pl.Utf8 };
const joinSlave = { id: pl.UInt32, price: pl.Float64, name: pl.Utf8 };
const memMaster = { id: pl.UInt32, code: pl.Utf8, amount: pl.Float64, label: pl.Utf8 };
const memSlaveText = { code: pl.Utf8, weight: pl.Float64 };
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
  default:
    throw new Error(`unknown task ${task}`);
}
result.seconds = (performance.now() - t0) / 1000;
console.log(JSON.stringify(result));
