set terminal pngcairo size 960,540 font 'sans,10'
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top right
set yrange [0:*]
set output 'throughput.png'
set title 'Relay throughput (MB/s, higher is better)'
plot 'throughput.dat' using 2:xtic(1) title 'direct', '' using 3 title 'socat', '' using 4 title 'haproxy', '' using 5 title 'korvo'
set output 'cpu.png'
set title 'Relay CPU per GiB (user+system s, lower is better)'
plot 'cpu.dat' using 2:xtic(1) title 'socat', '' using 3 title 'haproxy', '' using 4 title 'korvo'
set output 'footprint.png'
set title 'Resident memory (MiB)'
set key off
set xtics rotate by -25 left
set bmargin 8
plot 'footprint.dat' using 2:xtic(1) lc rgb '#4477aa'
