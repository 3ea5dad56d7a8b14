# Plots requests per second against concurrency from bench-report's data.
#   gnuplot -e "datafile='F'; outfile='docs/throughput.svg'" bench/throughput.gp
set terminal svg size 900,520 dynamic font "sans,12" background rgb "white"
set output outfile
set title "Requests per second against concurrency (loopback, one run of scripts/bench)"
set xlabel "keep-alive connections"
set ylabel "requests per second"
set logscale x 2
set xtics (1, 16, 64, 256)
set xrange [0.8:320]
set yrange [0:*]
set grid
set key outside right top
set datafile missing "NaN"
plot datafile using 1:5 with linespoints lw 2 dt 2 lc rgb "#7b3294" title "ceiling, GET", \
     datafile using 1:2 with linespoints lw 2 lc rgb "#1a9641" title "quelto SQLite, signed GET", \
     datafile using 1:3 with linespoints lw 2 lc rgb "#2c7bb6" title "quelto PostgreSQL, signed GET", \
     datafile using 1:4 with linespoints lw 2 lc rgb "#d7191c" title "etcd, range read", \
     datafile using 1:6 with linespoints lw 1.5 dt 3 lc rgb "#1a9641" title "quelto SQLite, 90/10 mix", \
     datafile using 1:7 with linespoints lw 1.5 dt 3 lc rgb "#2c7bb6" title "quelto PostgreSQL, 90/10 mix", \
     datafile using 1:8 with linespoints lw 1.5 dt 3 lc rgb "#d7191c" title "etcd, 90/10 mix"
