# The scaling curve of service_bench, drawn by scripts/run-benchmarks.sh:
#   gnuplot -e "data='bench/results/curve.dat'; out='bench/scaling.svg'" bench/scaling.gp
# Columns of data: simulated hosts, copies held, the service's resident bytes,
# its CPU share of one core (%), mean and maximum replication time (ms), time
# until every host was copied (s; negative when not every host was).
set terminal svg size 1260,520 font "sans,11" background rgb "white"
set output out
set fit quiet
set fit logfile "/dev/null"
set grid lc rgb "#e0e0e0" lt 1 dt 1
set key below left vertical Left reverse
target = "lw 1.5 dt 2 lc rgb '#c03030'"
set xlabel "simulated hosts (6 types x 5 offers each)"
set xrange [0:*]
set yrange [0:*]

stats data using 1:3 nooutput
slope = 1000.0
intercept = 1.0e7
if (STATS_records >= 2) {
  rss(c) = slope * c + intercept
  fit rss(x) data using 2:3 via slope, intercept
}

set multiplot layout 1,3 title "A newly started service joining the simulated hosts, then holding them"

set title "resident memory of the service"
set ylabel "MiB"
plot data using 1:($3 / 1048576) with linespoints pt 7 title "measured", \
     data using 1:((slope * $2 + intercept) / 1048576) with lines dt 1 lc rgb "#3060c0" \
       title sprintf("least squares: %.0f bytes a copy", slope), \
     data using 1:((1229 * $2 + intercept) / 1048576) with lines @target \
       title "target: 1229 bytes a copy"

set title "CPU share in the steady state"
set ylabel "% of one core"
plot data using 1:4 with linespoints pt 7 title "service", \
     x * 5.0 / 1000 with lines @target title "target: 5 % per 1000 hosts"

set title "joining"
set ylabel "seconds"
plot data using 1:($7 < 0 ? NaN : $7) with linespoints pt 7 title "every host copied", \
     data using 1:($5 / 1000) with linespoints pt 5 title "replication, mean", \
     data using 1:($6 / 1000) with linespoints pt 9 title "replication, maximum", \
     8 with lines @target title "target: ping period + 1 s"

unset multiplot
