import sys

from Veskarim import _veskarim

sys.exit(_veskarim._main())
