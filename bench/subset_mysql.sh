#!/usr/bin/env bash
# Subset benchmark for MariaDB/MySQL: `pevrax subset` against mysqldump alone, in one run on
# one generated database of the shape of bench/subset.sh.
#
#   bench/subset_mysql.sh
#
# It starts its own MariaDB server (scripts/testenv) and generates customers, orders and
# order lines (BENCH_LINES lines, 1.2M by default; the lines have a composite primary key).
# Then, for roots covering 1% and 10% of the customers with their orders and lines
# (--with-dependents), it times
#   by hand: mysqldump --no-data, then one mysqldump --where="... IN (SELECT ...)" per table,
#            the semi-joins a user would write
#   replay:  mysqldump --no-data, then per table one mysqldump --where="key IN (...)" per
#            chunk of 64 KiB of the same key sets, each table by its own keys alone (the key
#            sets are read beforehand and not timed); pevrax says runs of whole numbers as
#            ranges and writes dependents by their parents' keys, and so runs fewer dumps
#   pevrax:  pevrax subset
# Then the same on a database of the employees sample's shape (BENCH_EMPLOYEES employees with
# their departments, titles and about 8.5 salaries each, 3.8M rows at the default 300000; the
# titles, salaries and department rows have composite primary keys): a root on 10% of the
# employees with their dependents, against one mysqldump --where="emp_no IN (SELECT ...)"
# per table by hand.
# Each round runs every step once, the order rotated from round to round; the median of the
# rounds counts. It prints the times, the ratios (goal: within 3x of the hand-written
# dumps), pevrax's peak memory (goal: under 256 MiB at 10%), and checks that pevrax wrote the
# rows the hand-written dumps hold.
#
# Environment:
#   PEVRAX_BIN    the executable (default build/pevrax)
#   BENCH_LINES   order lines to generate (default 1200000; customers are a twelfth of it)
#   BENCH_EMPLOYEES  employees of the composite-key database (default 300000; 0 skips it)
#   BENCH_RUNS    rounds (default 3)
#   BENCH_KEEP    set to 1 to keep the work directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${PEVRAX_BIN:-$ROOT/build/pevrax}
LINES=${BENCH_LINES:-1200000}
RUNS=${BENCH_RUNS:-3}
EMPLOYEES=${BENCH_EMPLOYEES:-300000}
CUSTOMERS=$(( LINES / 12 ))
ORDERS=$(( LINES / 3 ))

[ -x "$BIN" ] || { echo "subset bench: $BIN not found; build it first (make build)" >&2; exit 1; }
for tool in mysqldump mysql bc; do
  command -v "$tool" >/dev/null || { echo "subset bench: $tool not found" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/pevrax-bench-XXXXXX)
# shellcheck source=bench/mysql_server.sh
source "$ROOT/bench/mysql_server.sh"
URL="mysql://$PEVRAX_TEST_MYSQL_USER:$PEVRAX_TEST_MYSQL_PASSWORD@$PEVRAX_TEST_MYSQL_HOST:$PEVRAX_TEST_MYSQL_PORT/bench_src"
sql() { mysql --no-defaults "${CONN[@]}" -N -B "$@"; }
# The test server's buffer pool (64 MiB) is smaller than the data; a server holding the rows
# in memory, as a production one does, is what the comparison is about.
sql -e "SET GLOBAL innodb_buffer_pool_size = 1073741824"

log "generating $CUSTOMERS customers, $ORDERS orders, $LINES order lines..."
# A phrase of n random words of 3 to 10 letters.
phrase() {
  local n=$1 i out=""
  for (( i = 0; i < n; i++ )); do out+="${out:+, }LEFT(MD5(RAND()), 3 + FLOOR(RAND() * 8))"; done
  echo "CONCAT_WS(' ', $out)"
}
sql -e "CREATE DATABASE bench_src"
sql bench_src -e "
  CREATE TABLE customers (id bigint PRIMARY KEY, name varchar(100), email varchar(100),
    city varchar(50), created_at datetime);
  CREATE TABLE orders (id bigint PRIMARY KEY, customer_id bigint NOT NULL, status varchar(10),
    note text, ordered_at datetime, FOREIGN KEY (customer_id) REFERENCES customers(id));
  CREATE TABLE order_lines (order_id bigint, line_no int, product varchar(100), quantity int,
    price decimal(10,2), PRIMARY KEY (order_id, line_no),
    FOREIGN KEY (order_id) REFERENCES orders(id));
  SET FOREIGN_KEY_CHECKS = 0;
  INSERT INTO customers SELECT seq, $(phrase 2), CONCAT(MD5(seq), '@example.com'), $(phrase 1),
    NOW() - INTERVAL FLOOR(RAND() * 3000) DAY FROM seq_1_to_$CUSTOMERS;
  INSERT INTO orders SELECT seq, 1 + (seq * 7919) % $CUSTOMERS,
    ELT(1 + seq % 3, 'new', 'paid', 'shipped'), $(phrase 8),
    NOW() - INTERVAL FLOOR(RAND() * 900) DAY FROM seq_1_to_$ORDERS;
  INSERT INTO order_lines SELECT o.seq, l.seq, $(phrase 3), 1 + FLOOR(RAND() * 9),
    ROUND(RAND() * 500, 2) FROM seq_1_to_$ORDERS o, seq_1_to_3 l;
  ANALYZE TABLE customers, orders, order_lines;" >/dev/null
log "database: $(sql -e "SELECT CONCAT(ROUND(SUM(data_length + index_length) / 1e6), ' MB')
  FROM information_schema.tables WHERE table_schema = 'bench_src'")"

export HOME=$WORK/home
unset XDG_CONFIG_HOME
for name in $(env | sed -n 's/^\(PEVRAX_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done
mkdir -p "$HOME"
"$BIN" --quiet config init >/dev/null
"$BIN" --quiet targets add --name bench --db-type mariadb --src-url "$URL" --no-verify >/dev/null

# chunks: key lines ("v" or "v1 v2") into IN lists, one line per chunk of about 64 KiB of
# rendered values (each value's length plus 2), as pevrax cuts them.
chunks() {
  awk -v max=65536 '
    { cost = 0; t = $1; for (i = 1; i <= NF; i++) cost += length($i) + 2
      for (i = 2; i <= NF; i++) t = t ", " $i
      if (NF > 1) t = "(" t ")"
      if (n > 0 && len + cost > max) { print s; s = ""; n = 0; len = 0 }
      s = s (n ? ", " : "") t; n++; len += cost }
    END { if (n) print s }'
}

# pevrax's arguments for each data dump.
DATA_ARGS=(--no-defaults --no-create-info --compact --skip-triggers --no-tablespaces)
dump_chunks() {  # table key-columns < chunk lines
  local list
  while IFS= read -r list; do
    mysqldump "${DATA_ARGS[@]}" --where="$2 IN ($list)" "${CONN[@]}" bench_src "$1"
  done
}
schema() { mysqldump --no-defaults --no-data --compact --skip-triggers --no-tablespaces "${CONN[@]}" bench_src; }

replay() {
  schema
  dump_chunks customers id < "$KEYS/customers"
  dump_chunks orders id < "$KEYS/orders"
  dump_chunks order_lines "(order_id, line_no)" < "$KEYS/lines"
}

by_hand() {
  local roots="SELECT id FROM customers WHERE id <= $N"
  # One consistent read, so the dumps' subqueries need no table locks.
  local args=("${DATA_ARGS[@]}" --single-transaction)
  schema
  mysqldump "${args[@]}" --where="id IN ($roots)" "${CONN[@]}" bench_src customers
  mysqldump "${args[@]}" --where="customer_id IN ($roots)" "${CONN[@]}" bench_src orders
  mysqldump "${args[@]}" --where="order_id IN (SELECT id FROM orders WHERE customer_id IN
    ($roots))" "${CONN[@]}" bench_src order_lines
}

subset() {
  with_peak subset "$BIN" --quiet subset bench --root customers --filter "id <= $N" \
    --with-dependents --output "$WORK/subset.sql"
}

# The rows of a script, sorted: mysqldump writes each row of an INSERT on a line of its own
# (the generated values hold no line breaks).
rows() { grep '^(' "$1" | sed 's/[,;]$//' | sort; }
by_hand_step() { by_hand > "$WORK/by_hand.sql"; }
check_by_hand_step() { rows "$WORK/by_hand.sql" > "$WORK/by_hand.rows"; }
replay_step() { replay > "$WORK/replay.sql"; }
check_subset() {
  cmp -s <(rows "$WORK/subset.sql") "$WORK/by_hand.rows" || {
    echo "subset bench: pevrax subset wrote other rows than the hand-written dumps" >&2
    exit 1
  }
}

report=""
for pct in 1 10; do
  N=$(( CUSTOMERS * pct / 100 ))
  KEYS=$WORK/keys$pct
  mkdir -p "$KEYS"
  sql bench_src -e "SELECT id FROM customers WHERE id <= $N" | chunks > "$KEYS/customers"
  sql bench_src -e "SELECT id FROM orders WHERE customer_id <= $N" | chunks > "$KEYS/orders"
  sql bench_src -e "SELECT l.order_id, l.line_no FROM order_lines l JOIN orders o ON o.id = l.order_id
    WHERE o.customer_id <= $N" | chunks > "$KEYS/lines"
  TIMES=() PEAK_KB=()
  log "roots on $pct% of the customers ($RUNS rounds)..."
  # The hand-written rows come first: every pevrax run is checked against them.
  by_hand_step && check_by_hand_step
  run_rounds "$RUNS" by_hand_step replay_step subset
  kb=${PEAK_KB[subset]:-0}
  goal=""
  if [ "$pct" = 10 ]; then
    goal=" (goal under 256 MiB: $( (( kb < 256 * 1024 )) && echo met || echo MISSED))"
  fi
  report+="
$pct% of the customers ($(wc -l < "$WORK/by_hand.rows") rows, the same rows by hand and by pevrax)
$(line "by hand (semi-joins)" by_hand_step)
$(line "replay of the key sets" replay_step)
$(line "pevrax subset" subset)
  pevrax / by hand: $(ratio subset by_hand_step 3)
  pevrax / replay: $(ratio subset replay_step)
  peak memory of pevrax subset: $(( kb / 1024 )) MiB$goal"
done

if (( EMPLOYEES > 0 )); then
  log "generating $EMPLOYEES employees with their departments, titles and salaries..."
  sql -e "CREATE DATABASE bench_emp"
  sql bench_emp -e "
    CREATE TABLE employees (emp_no int PRIMARY KEY, birth_date date NOT NULL,
      first_name varchar(14) NOT NULL, last_name varchar(16) NOT NULL,
      gender enum('M', 'F') NOT NULL, hire_date date NOT NULL);
    CREATE TABLE departments (dept_no char(4) PRIMARY KEY, dept_name varchar(40) NOT NULL UNIQUE);
    CREATE TABLE dept_emp (emp_no int, dept_no char(4), from_date date NOT NULL,
      to_date date NOT NULL, PRIMARY KEY (emp_no, dept_no), KEY (dept_no),
      FOREIGN KEY (emp_no) REFERENCES employees (emp_no),
      FOREIGN KEY (dept_no) REFERENCES departments (dept_no));
    CREATE TABLE dept_manager LIKE dept_emp;
    ALTER TABLE dept_manager ADD FOREIGN KEY (emp_no) REFERENCES employees (emp_no),
      ADD FOREIGN KEY (dept_no) REFERENCES departments (dept_no);
    CREATE TABLE titles (emp_no int, title varchar(50), from_date date, to_date date,
      PRIMARY KEY (emp_no, title, from_date), FOREIGN KEY (emp_no) REFERENCES employees (emp_no));
    CREATE TABLE salaries (emp_no int, salary int NOT NULL, from_date date, to_date date NOT NULL,
      PRIMARY KEY (emp_no, from_date), FOREIGN KEY (emp_no) REFERENCES employees (emp_no));
    SET FOREIGN_KEY_CHECKS = 0;
    INSERT INTO employees SELECT 10000 + seq, '1952-02-01' + INTERVAL seq % 4700 DAY,
      LEFT(MD5(seq), 3 + seq % 10), LEFT(MD5(-seq), 4 + seq % 12), ELT(1 + seq % 2, 'M', 'F'),
      '1985-01-01' + INTERVAL seq % 5000 DAY FROM seq_1_to_$EMPLOYEES;
    INSERT INTO departments SELECT CONCAT('d', LPAD(seq, 3, '0')), CONCAT('Department ', seq)
      FROM seq_1_to_9;
    INSERT INTO dept_emp SELECT 10000 + e.seq, CONCAT('d', LPAD(1 + (e.seq + d.seq * 4) % 9, 3, '0')),
      '1985-01-01' + INTERVAL e.seq % 5000 + d.seq * 400 DAY, '9999-01-01'
      FROM seq_1_to_$EMPLOYEES e, seq_0_to_1 d WHERE d.seq = 0 OR e.seq % 10 = 0;
    INSERT INTO dept_manager SELECT 10000 + seq * 12000, CONCAT('d', LPAD(1 + seq % 9, 3, '0')),
      '1985-01-01' + INTERVAL seq * 300 DAY, '9999-01-01' FROM seq_1_to_24
      WHERE seq * 12000 <= $EMPLOYEES;
    INSERT INTO titles SELECT 10000 + e.seq,
      ELT(1 + (e.seq + t.seq) % 7, 'Staff', 'Senior Staff', 'Engineer', 'Senior Engineer',
        'Assistant Engineer', 'Technique Leader', 'Manager'),
      '1985-01-01' + INTERVAL e.seq % 5000 + t.seq * 700 DAY, '9999-01-01'
      FROM seq_1_to_$EMPLOYEES e, seq_0_to_1 t WHERE t.seq = 0 OR e.seq % 2 = 0;
    INSERT INTO salaries SELECT 10000 + e.seq, 40000 + (e.seq * 7 + y.seq * 1300) % 80000,
      '1985-01-01' + INTERVAL e.seq % 5000 + y.seq * 365 DAY,
      '1985-01-01' + INTERVAL e.seq % 5000 + y.seq * 365 + 365 DAY
      FROM seq_1_to_$EMPLOYEES e, seq_0_to_9 y WHERE y.seq < 5 + e.seq % 10;
    ANALYZE TABLE employees, departments, dept_emp, dept_manager, titles, salaries;" >/dev/null
  EMP_URL="${URL%/bench_src}/bench_emp"
  "$BIN" --quiet targets add --name emp --db-type mariadb --src-url "$EMP_URL" --no-verify >/dev/null
  EN=$(( 10000 + EMPLOYEES / 10 ))
  emp_by_hand() {
    local roots="SELECT emp_no FROM employees WHERE emp_no <= $EN"
    local args=("${DATA_ARGS[@]}" --single-transaction) t
    mysqldump --no-defaults --no-data --compact --skip-triggers --no-tablespaces "${CONN[@]}" bench_emp
    mysqldump "${args[@]}" --where="emp_no <= $EN" "${CONN[@]}" bench_emp employees
    for t in dept_emp dept_manager titles salaries; do
      mysqldump "${args[@]}" --where="emp_no IN ($roots)" "${CONN[@]}" bench_emp "$t"
    done
    mysqldump "${args[@]}" --where="dept_no IN (SELECT dept_no FROM dept_emp WHERE emp_no IN
      ($roots)) OR dept_no IN (SELECT dept_no FROM dept_manager WHERE emp_no IN ($roots))" \
      "${CONN[@]}" bench_emp departments
  }
  emp_by_hand_step() { emp_by_hand > "$WORK/emp_by_hand.sql"; }
  check_emp_by_hand_step() { rows "$WORK/emp_by_hand.sql" > "$WORK/emp_by_hand.rows"; }
  emp_subset() {
    with_peak emp_subset "$BIN" --quiet subset emp --root employees --filter "emp_no <= $EN" \
      --with-dependents --output "$WORK/emp_subset.sql"
  }
  check_emp_subset() {
    cmp -s <(rows "$WORK/emp_subset.sql") "$WORK/emp_by_hand.rows" || {
      echo "subset bench: pevrax subset wrote other employee rows than the hand-written dumps" >&2
      exit 1
    }
  }
  TIMES=() PEAK_KB=()
  log "roots on 10% of the employees ($RUNS rounds)..."
  emp_by_hand_step && check_emp_by_hand_step
  run_rounds "$RUNS" emp_by_hand_step emp_subset
  report+="

employees, 10% with their dependents ($(wc -l < "$WORK/emp_by_hand.rows") rows, composite keys)
$(line "by hand (semi-joins)" emp_by_hand_step)
$(line "pevrax subset" emp_subset)
  pevrax / by hand: $(ratio emp_subset emp_by_hand_step 3)
  peak memory of pevrax subset: $(( ${PEAK_KB[emp_subset]:-0} / 1024 )) MiB"
fi
printf 'subset benchmark (MariaDB): %d customers, %d orders, %d order lines, %d employees, %d cores, load %s, median of %d rounds\n%s\n' \
  "$CUSTOMERS" "$ORDERS" "$LINES" "$EMPLOYEES" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$RUNS" "$report"
